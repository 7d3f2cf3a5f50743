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
      m_tRequest(m_tStart),
      m_tEnd(m_tStart),
      m_ulArrivals(0) {}

long CFetchClock::msLeftOfTotal(Clock::time_point tNow) const {
  return static_cast<long>(m_stBounds.ulTotalTimeoutMs) - msBetween(m_tStart, tNow);
}

bool CFetchClock::startTransfer(CURL* pCurl, CURLcode* penCode) {
  const Clock::time_point tNow = Clock::now();
  const long lLeft = msLeftOfTotal(tNow);
  // Until the transfer ends, the fetch's time ends here (a transfer that
  // does not start ends at once).
  m_tEnd = tNow;
  *penCode = CURLE_OPERATION_TIMEDOUT;
  if (lLeft <= 0) return false;  // 0 would mean "no time-out" to libcurl
  const long lConnect = std::min(lLeft, static_cast<long>(m_stBounds.ulConnectTimeoutMs));
  *penCode = curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, lConnect);
  if (*penCode == CURLE_OK) *penCode = curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, lLeft);
  if (*penCode != CURLE_OK) return false;
  m_tLastArrival = tNow;
  m_tRequest = tNow;
  m_ulArrivals = 0;
  return true;
}

CFetchClock::Clock::time_point CFetchClock::requestSent() {
  m_tLastArrival = Clock::now();
  m_tRequest = m_tLastArrival;
  return m_tRequest;
}

bool CFetchClock::lossCheckDue(Clock::time_point tNow) const {
  return msBetween(m_tRequest, tNow) >= static_cast<long>(m_stBounds.ulLossCheckMs);
}

CFetchClock::Clock::time_point CFetchClock::endTransfer() {
  m_tEnd = Clock::now();
  return m_tEnd;
}

double CFetchClock::elapsedMs() const {
  return std::chrono::duration<double, std::milli>(m_tEnd - m_tStart).count();
}
