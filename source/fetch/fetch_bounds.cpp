#include "fetch_bounds.h"

#include <algorithm>

namespace {

long msBetween(CFetchClock::Clock::time_point tFrom, CFetchClock::Clock::time_point tTo) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(tTo - tFrom).count());
}

}  // namespace

CFetchClock::CFetchClock(const tagHttpBounds& stBounds)
    : m_stBounds(stBounds),
      m_tStart(Clock::now()),
      m_tLastArrival(m_tStart),
      m_llBodyBytes(0),
      m_bArrived(false),
      m_bAnswerBegan(false) {}

long CFetchClock::msLeftOfTotal() const {
  return static_cast<long>(m_stBounds.ulTotalTimeoutMs) - msBetween(m_tStart, Clock::now());
}

bool CFetchClock::applyTo(CURL* pCurl, CURLcode* penCode) const {
  const long lLeft = msLeftOfTotal();
  *penCode = CURLE_OPERATION_TIMEDOUT;
  if (lLeft <= 0) return false;  // 0 would mean "no time-out" to libcurl
  const long lConnect = std::min(lLeft, static_cast<long>(m_stBounds.ulConnectTimeoutMs));
  *penCode = curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, lConnect);
  if (*penCode == CURLE_OK) *penCode = curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, lLeft);
  return *penCode == CURLE_OK;
}

void CFetchClock::startTransfer() {
  m_tLastArrival = Clock::now();
  m_llBodyBytes = 0;
  m_bArrived = false;
  m_bAnswerBegan = false;
}

void CFetchClock::requestSent() {
  m_tLastArrival = Clock::now();
  m_bArrived = false;
}

void CFetchClock::noteArrival(bool bAnswer) {
  m_tLastArrival = Clock::now();
  m_bArrived = true;
  if (bAnswer) m_bAnswerBegan = true;
}

void CFetchClock::noteBodyBytes(curl_off_t llBytes) {
  if (llBytes <= m_llBodyBytes) return;
  m_llBodyBytes = llBytes;
  noteArrival(true);
}

EBoundHit CFetchClock::silenceReached(bool bOnKept) const {
  const long lSilent = msBetween(m_tLastArrival, Clock::now());
  if (bOnKept && !m_bArrived && lSilent >= static_cast<long>(m_stBounds.ulKeptSilenceMs)) {
    return EBoundHit::KEPT_SILENT;
  }
  if (lSilent >= static_cast<long>(m_stBounds.ulStallTimeoutMs)) return EBoundHit::STALL;
  return EBoundHit::NONE;
}

double CFetchClock::elapsedMs() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - m_tStart).count();
}
