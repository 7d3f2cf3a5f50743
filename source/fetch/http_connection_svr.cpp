#include "http_connection_svr.h"

#include <stdint.h>
#include <string.h>

#include <chrono>

#include "fetch_report.h"
#include "kept_connection.h"
#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"
#include "tls_session.h"
#include "zelt_platform.h"
#include "zq_source_filter.h"

#ifndef ZQ_VERSION
#error "ZQ_VERSION must name the module's version"
#endif

const char* httpUserAgent() { return "zq-image-source/" ZQ_VERSION; }

CHttpConnectionSvr::CHttpConnectionSvr(uint32_t ulPortID, const tagHttpBounds& stBounds)
    : m_ulPortID(ulPortID),
      m_pCurl(nullptr),
      m_stBounds(stBounds),
      m_pClock(nullptr),
      m_acCurlError{},
      m_stNotes{},
      m_stFraming{},
      m_ulRequestsSent(0),
      m_bKeptAsking(false),
      m_bUsed(false),
      m_stLastEnds{},
      m_bHaveLastEnds(false),
      m_bConnectionSpoilt(false),
      m_stSockets{{CURL_SOCKET_BAD, CURL_SOCKET_BAD, CURL_SOCKET_BAD, CURL_SOCKET_BAD}, 0},
      m_bLastTls(false),
      m_bLastHttp2(false),
      m_enLastHit(EBoundHit::NONE),
      m_bOnKept(false),
      m_ulKeptIdleMs(0),
      m_tLastTransferEnd(),
      m_bLastFetchFailed(false),
      m_ulFailedFetches(0),
      m_tFirstFailure(),
      m_oTrust(ulPortID) {}

CHttpConnectionSvr::~CHttpConnectionSvr() {
  try {
    releaseHttp();
  } catch (...) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s release CHttpConnectionSvr caught an execption.",
                "CHttpConnectionSvr::~CHttpConnectionSvr",
                CPortTag(m_ulPortID).getText());
  }
}

void CHttpConnectionSvr::releaseHttp() {
  // Closes the kept connection too, which the handle's cache holds.
  if (m_pCurl != nullptr) {
    curl_easy_cleanup(m_pCurl);
    m_pCurl = nullptr;
  }
  m_bUsed = false;
  m_bHaveLastEnds = false;
  m_bLastFetchFailed = false;
}

bool CHttpConnectionSvr::forgetOtherCamera(const CUrlReading& oUrl) noexcept {
  // The camera as the URL's reading names it: no parse here.
  if (m_bUsed && oUrl.camera() == m_strOrigin) return true;
  try {
    m_strOrigin = oUrl.camera();
  } catch (...) {
    m_strOrigin.clear();  // out of memory: the next URL is taken for another camera
  }
  if (!m_bUsed) {
    m_bUsed = true;
    return true;
  }
  // libcurl keeps the scheme a camera's 401 picked, and its Digest nonce,
  // for every later transfer of the handle: another camera would get
  // credentials straight away, as Basic if the last one wanted Basic.
  // curl_easy_reset forgets them; the connections stay in the handle.
  curl_easy_reset(m_pCurl);
  if (!setHandleOptions()) {
    releaseHttp();
    return false;
  }
  return true;
}

bool CHttpConnectionSvr::lastConnectionIsSpoilt() const {
  if (!m_bUsed || m_bLastTls || m_bLastHttp2) return false;
  curl_socket_t iSocket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(m_pCurl, CURLINFO_ACTIVESOCKET, &iSocket) != CURLE_OK ||
      iSocket == CURL_SOCKET_BAD) {
    return false;  // no connection kept: the transfer makes a new one anyway
  }
  return socketHasInput(iSocket);  // bytes, an end or an error are waiting
}

uint32_t CHttpConnectionSvr::initHttp() {
  if (m_pCurl != nullptr) return SRC_OK;
  m_pCurl = curl_easy_init();
  if (m_pCurl == nullptr || !setHandleOptions()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s failed to create one curl object.",
                INIT_NAME, CPortTag(m_ulPortID).getText());
    releaseHttp();
    return SRC_ERR_FAILED;
  }
  return SRC_OK;
}

CURLcode CHttpConnectionSvr::perform(tagHttpRecvBuf& stRecv, CFetchClock& oClock) {
  stRecv.ulDataLen = 0;
  m_acCurlError[0] = '\0';
  const double dFetchMs = m_stNotes.dFetchMs;
  const bool bRetried = m_stNotes.bRetried;
  m_stNotes = tagTransferNotes{};
  m_stNotes.dFetchMs = dFetchMs;
  m_stNotes.bRetried = bRetried;
  m_stFraming = tagAnswerFraming{};
  m_bConnectionSpoilt = false;
  m_enLastHit = EBoundHit::NONE;
  m_bOnKept = false;
  m_ulKeptIdleMs = 0;
  CURLcode enCode = CURLE_OK;
  if (!oClock.applyTo(m_pCurl, &enCode)) {
    if (enCode == CURLE_OPERATION_TIMEDOUT) m_enLastHit = EBoundHit::TOTAL;
    return enCode;
  }
  oClock.startTransfer();
  m_pClock = &oClock;
  enCode = curl_easy_perform(m_pCurl);
  m_pClock = nullptr;
  m_tLastTransferEnd = CFetchClock::Clock::now();
  if (enCode == CURLE_ABORTED_BY_CALLBACK && m_enLastHit != EBoundHit::NONE) {
    // The progress callback ended it at a silence bound: libcurl's code
    // for a transfer that took too long.
    enCode = CURLE_OPERATION_TIMEDOUT;
  } else if (enCode == CURLE_OPERATION_TIMEDOUT &&
             (m_stNotes.bRequestSent || oClock.totalSpent())) {
    // Past the connection's set-up only CURLOPT_TIMEOUT_MS ends a transfer
    // with this code: the fetch's total, which libcurl counts from its own
    // start, a fraction of a millisecond after the clock's.
    m_enLastHit = EBoundHit::TOTAL;
  }
  return enCode;
}

bool CHttpConnectionSvr::worthAnotherConnection(CURLcode enCode,
                                                const CFetchClock& oClock) const {
  if (enCode == CURLE_ABORTED_BY_CALLBACK && m_bConnectionSpoilt) return true;
  if (!m_bOnKept) return false;  // a new connection is never tried twice
  if (m_enLastHit == EBoundHit::KEPT_SILENT) return true;
  // The camera closed or reset the kept connection at the request, or a NAT
  // on the way did: a GET may go again. libcurl tries that itself too, but
  // counts its tries across the handle's transfers and gives up after a few.
  if (oClock.answerBegan()) return false;
  switch (enCode) {
    case CURLE_PARTIAL_FILE:  // over HTTP/2: the connection ended, the stream open
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool CHttpConnectionSvr::prepareFetch(const CUrlReading& oUrl, tagHttpRecvBuf& stRecv) {
  // A kept-alive connection that is not silent between answers holds what
  // the camera sent past its last answer (more bytes than its framing said,
  // or its close); read as the next answer, they would make a picture of
  // leftovers. A new connection takes its place, as it does for one over
  // which the last fetch failed: an HTTP/2 connection whose stream stalled
  // stays in libcurl's cache, and would hold up every later picture. Looked
  // at before any option: a reset clears every option of the handle.
  const bool bFresh = m_bLastFetchFailed || lastConnectionIsSpoilt();
  if (!forgetOtherCamera(oUrl)) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.", FETCH_NAME,
                CPortTag(m_ulPortID).getText());
    return false;
  }
  CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &stRecv);
  if (enCode == CURLE_OK) {
    enCode = curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, bFresh ? 1L : 0L);
  }
  if (enCode != CURLE_OK) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set user parameter for one curl object.[Error: %d]",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return false;
  }
  // The trust file's rules for this camera; last, as it may ask for a new
  // connection.
  if (!m_oTrust.apply(m_pCurl, oUrl)) return false;
  enCode = curl_easy_setopt(m_pCurl, CURLOPT_URL, oUrl.url().c_str());
  if (enCode != CURLE_OK) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set url for one curl object.[Error: %d]", FETCH_NAME,
                CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return false;
  }
  return true;
}

uint32_t CHttpConnectionSvr::getPicture(const std::string& strUrl, char* pcBuffer,
                                        uint32_t& ulLength) {
  return getPicture(CUrlReading(strUrl), pcBuffer, ulLength);
}

uint32_t CHttpConnectionSvr::getPicture(const CUrlReading& oUrl, char* pcBuffer,
                                        uint32_t& ulLength) {
  // A reading cut short by a lack of memory holds no URL and knows neither
  // the camera nor the credentials.
  if (oUrl.isOutOfMemory()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! Out of memory while reading the URL.",
                FETCH_NAME, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  const std::string& strUrl = oUrl.url();
  if (pcBuffer == nullptr || ulLength == 0 || strUrl.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer. url:%s",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), oUrl.getText());
    return SRC_ERR_INVALID_PARAM;
  }
  if (m_pCurl == nullptr) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.",
                FETCH_NAME, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  // libcurl decodes the user name and password into the request's
  // Authorization header: a CR or LF there would add header lines of the
  // URL's choosing. No request goes out for such a URL.
  if (oUrl.hasControlInCredentials()) {
    logFailureCode(CURLE_URL_MALFORMAT);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The URL's user name or password holds a "
                "control byte; no request sent for %s",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), oUrl.getText());
    return SRC_ERR_FAILED;
  }
  CFetchClock oClock(m_stBounds);
  tagHttpRecvBuf stRecv{m_ulPortID, pcBuffer, ulLength, 0, &m_stFraming};
  if (!prepareFetch(oUrl, stRecv)) return SRC_ERR_FAILED;
  m_ulRequestsSent = 0;
  m_bKeptAsking = false;
  m_stNotes = tagTransferNotes{};
  CURLcode enCode = perform(stRecv, oClock);
  // Once more on a new connection, within what is left of the fetch.
  if (enCode != CURLE_OK && worthAnotherConnection(enCode, oClock) &&
      curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK) {
    m_stNotes.bRetried = true;
    enCode = perform(stRecv, oClock);
  }
  // A stream: its first part is the picture, or why it gave none.
  enCode = judgeStreamEnd(m_stFraming, enCode, m_enLastHit != EBoundHit::NONE,
                          m_enLastHit == EBoundHit::STALL);
  m_stNotes.enStream = streamNoteOf(m_stFraming);
  // A sound end of a transfer libcurl calls done: over TLS, an answer
  // framed by the connection's end needs the camera's close_notify.
  if (enCode == CURLE_OK && !answerEndIsSound(m_stFraming, m_stNotes.acTlsVersion[0] != '\0')) {
    enCode = CURLE_RECV_ERROR;
  }
  noteLastConnection();
  m_stNotes.dFetchMs = oClock.elapsedMs();
  logFetchReport(m_pCurl, m_ulPortID, m_stNotes, stRecv.ulDataLen);
  m_oTrust.report(m_pCurl, oUrl, enCode, m_acCurlError);
  const uint32_t ulResult = judgeTransfer(oUrl, enCode, oClock, stRecv.ulDataLen);
  noteOutcome(ulResult == SRC_OK, oClock);
  if (ulResult == SRC_OK) ulLength = stRecv.ulDataLen;
  return ulResult;
}

uint32_t CHttpConnectionSvr::judgeTransfer(const CUrlReading& oUrl, CURLcode enCode,
                                           const CFetchClock& oClock, uint32_t ulBytes) {
  if (enCode != CURLE_OK) {
    // The module's own refusals stop the transfer through a callback;
    // the line gives the code libcurl itself has for the same fault.
    CURLcode enShown = enCode;
    if (m_stFraming.enFault != EFramingFault::NONE) {
      enShown = framingFaultCode(m_stFraming.enFault);
    } else if (m_bKeptAsking) {
      enShown = CURLE_LOGIN_DENIED;
    }
    logFailureCode(enShown);
    logTransferFault(oUrl, enCode, oClock);
    return SRC_ERR_FAILED;
  }
  // Only a successful response is a picture: an error page is not.
  long lStatus = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &lStatus);
  if (lStatus < 200 || lStatus > 299) {
    logFailureCode(CURLE_HTTP_RETURNED_ERROR);
    logRefusedStatus(lStatus);
    return SRC_ERR_FAILED;
  }
  // A server that closed before its header ended sent no answer, only part
  // of one, even though libcurl reports no error.
  if (!m_stFraming.bHeaderEnded) {
    logFailureCode(CURLE_WEIRD_SERVER_REPLY);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The answer's header is incomplete.",
                FETCH_NAME, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s got one picture! HTTP status:%ld bytes:%lu",
              FETCH_NAME, CPortTag(m_ulPortID).getText(), lStatus,
              static_cast<unsigned long>(ulBytes));
  return SRC_OK;
}

void CHttpConnectionSvr::noteLastConnection() {
  long lVersion = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_HTTP_VERSION, &lVersion);
  m_bLastHttp2 = lVersion == CURL_HTTP_VERSION_2_0 || lVersion == CURL_HTTP_VERSION_3;
  m_bLastTls = m_stNotes.acTlsVersion[0] != '\0';
}
