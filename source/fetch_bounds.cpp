#include "fetch_bounds.h"

#include <algorithm>

namespace {

// The longest single wait, so that a libcurl timer missed for any reason
// costs at most this much.
constexpr long MAX_WAIT_MS = 1000;

long msBetween(CFetchClock::Clock::time_point tFrom, CFetchClock::Clock::time_point tTo) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(tTo - tFrom).count());
}

// Header and body bytes of the answers libcurl received in the transfer.
curl_off_t bytesReceived(CURL* pCurl) {
  curl_off_t llBody = 0;
  long lHeader = 0;
  curl_easy_getinfo(pCurl, CURLINFO_SIZE_DOWNLOAD_T, &llBody);
  curl_easy_getinfo(pCurl, CURLINFO_HEADER_SIZE, &lHeader);
  return llBody + lHeader;
}

// The result of the transfer that ended, from the multi handle's message.
CURLcode resultOf(CURLM* pMulti, CURL* pCurl) {
  CURLcode enCode = CURLE_FAILED_INIT;
  int iLeft = 0;
  while (CURLMsg* pstMessage = curl_multi_info_read(pMulti, &iLeft)) {
    if (pstMessage->msg == CURLMSG_DONE && pstMessage->easy_handle == pCurl) {
      enCode = pstMessage->data.result;
    }
  }
  return enCode;
}

}  // namespace

CFetchClock::CFetchClock(const tagHttpBounds& stBounds)
    : m_stBounds(stBounds), m_tStart(Clock::now()), m_tLastByte(m_tStart), m_llBytesSeen(0) {}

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

void CFetchClock::noteBytes(curl_off_t llBytes) {
  if (llBytes <= m_llBytesSeen) return;
  m_llBytesSeen = llBytes;
  m_tLastByte = Clock::now();
}

long CFetchClock::msToNextBound() const {
  const long lStall =
      static_cast<long>(m_stBounds.ulStallTimeoutMs) - msBetween(m_tLastByte, Clock::now());
  return std::max(0L, std::min(lStall, msLeftOfTotal()));
}

EBoundHit CFetchClock::boundReached() const {
  if (msLeftOfTotal() <= 0) return EBoundHit::TOTAL;
  if (msBetween(m_tLastByte, Clock::now()) >= static_cast<long>(m_stBounds.ulStallTimeoutMs)) {
    return EBoundHit::STALL;
  }
  return EBoundHit::NONE;
}

double CFetchClock::elapsedMs() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - m_tStart).count();
}

CURLcode runBoundedTransfer(CURLM* pMulti, CURL* pCurl, CFetchClock& oClock, EBoundHit* penHit,
                            bool* pbInMulti) {
  *penHit = EBoundHit::NONE;
  if (curl_multi_add_handle(pMulti, pCurl) != CURLM_OK) return CURLE_FAILED_INIT;
  *pbInMulti = true;
  oClock.startTransfer();
  for (;;) {
    int iRunning = 0;
    if (curl_multi_perform(pMulti, &iRunning) != CURLM_OK) break;
    oClock.noteBytes(bytesReceived(pCurl));
    if (iRunning == 0) return resultOf(pMulti, pCurl);
    *penHit = oClock.boundReached();
    if (*penHit != EBoundHit::NONE) break;
    long lWait = -1;
    curl_multi_timeout(pMulti, &lWait);
    const long lBound = std::max(1L, oClock.msToNextBound());
    lWait = (lWait < 0 || lWait > lBound) ? lBound : lWait;
    if (curl_multi_poll(pMulti, nullptr, 0, static_cast<int>(std::min(lWait, MAX_WAIT_MS)),
                        nullptr) != CURLM_OK) {
      break;
    }
  }
  // Stopped in the middle: taking the handle out ends the transfer and
  // closes its connection, which holds the rest of an unfinished answer.
  curl_multi_remove_handle(pMulti, pCurl);
  *pbInMulti = false;
  return *penHit != EBoundHit::NONE ? CURLE_OPERATION_TIMEDOUT : CURLE_FAILED_INIT;
}
