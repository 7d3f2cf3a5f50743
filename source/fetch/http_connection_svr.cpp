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
      m_oTag(ulPortID),
      m_pCurl(nullptr),
      m_stBounds(stBounds),
      m_pClock(nullptr),
      m_acCurlError{},
      m_stRecord{},
      m_ulRequestsSent(0),
      m_bUsed(false),
      m_stLastEnds{},
      m_bHaveLastEnds(false),
      m_stSockets{{CURL_SOCKET_BAD, CURL_SOCKET_BAD, CURL_SOCKET_BAD, CURL_SOCKET_BAD}, 0},
      m_bLastHttp2(false),
      m_tLastTransferEnd(),
      m_bNewConnectionNext(false),
      m_bLookUpNext(false),
      m_bLookingUpAnew(false),
      m_bKeptUnanswered(false),
      m_lAuthPicked(0),
      m_ulFailedFetches(0),
      m_tFirstFailure(),
      m_oTrust(ulPortID) {
  startRecord(m_stRecord, CURL_SOCKET_BAD);
}

CHttpConnectionSvr::~CHttpConnectionSvr() {
  try {
    releaseHttp();
  } catch (...) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s release CHttpConnectionSvr caught an execption.",
                "CHttpConnectionSvr::~CHttpConnectionSvr",
                m_oTag.getText());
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
  m_bNewConnectionNext = false;
  m_bLookUpNext = false;
  m_bLookingUpAnew = false;
  m_bKeptUnanswered = false;
  m_lAuthPicked = 0;
}

bool CHttpConnectionSvr::switchCamera(const CUrlReading& oUrl) noexcept {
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
  // curl_easy_reset forgets them (and sets the name lookups back to
  // libcurl's cache); the connections stay in the handle. What the last
  // camera did on kept connections says nothing of this one.
  curl_easy_reset(m_pCurl);
  m_bLookingUpAnew = false;
  m_bKeptUnanswered = false;
  m_lAuthPicked = 0;
  if (!setHandleOptions()) {
    releaseHttp();
    return false;
  }
  return true;
}

curl_socket_t CHttpConnectionSvr::keptSocket() const {
  curl_socket_t iSocket = CURL_SOCKET_BAD;
  if (!m_bUsed || curl_easy_getinfo(m_pCurl, CURLINFO_ACTIVESOCKET, &iSocket) != CURLE_OK) {
    return CURL_SOCKET_BAD;  // no connection kept: the transfer makes a new one anyway
  }
  return iSocket;
}

bool CHttpConnectionSvr::lookUpAnew(bool bAnew) {
  if (bAnew == m_bLookingUpAnew) return true;
  // libcurl keeps the option until it is set back: 60 s is its default.
  const bool bSet = optionSet(
      curl_easy_setopt(m_pCurl, CURLOPT_DNS_CACHE_TIMEOUT, bAnew ? 0L : 60L),
      "CURLOPT_DNS_CACHE_TIMEOUT");
  if (bSet) m_bLookingUpAnew = bAnew;
  return bSet;
}

uint32_t CHttpConnectionSvr::initHttp() {
  if (m_pCurl != nullptr) return SRC_OK;
  m_pCurl = curl_easy_init();
  if (m_pCurl == nullptr || !setHandleOptions()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s failed to create one curl object.",
                INIT_NAME, m_oTag.getText());
    releaseHttp();
    return SRC_ERR_FAILED;
  }
  return SRC_OK;
}

CURLcode CHttpConnectionSvr::perform(tagHttpRecvBuf& stRecv, CFetchClock& oClock,
                                     curl_socket_t iKeptSocket) {
  stRecv.ulDataLen = 0;
  m_acCurlError[0] = '\0';
  startRecord(m_stRecord, iKeptSocket);
  CURLcode enCode = CURLE_OK;
  if (!oClock.startTransfer(m_pCurl, &enCode)) {
    if (enCode == CURLE_OPERATION_TIMEDOUT) m_stRecord.enHit = EBoundHit::TOTAL;
    return enCode;
  }
  m_pClock = &oClock;
  enCode = curl_easy_perform(m_pCurl);
  m_pClock = nullptr;
  m_tLastTransferEnd = oClock.endTransfer();
  if (enCode == CURLE_ABORTED_BY_CALLBACK && m_stRecord.enHit != EBoundHit::NONE) {
    // The progress callback ended it at a bound of its own: libcurl's code
    // for a transfer that took too long.
    enCode = CURLE_OPERATION_TIMEDOUT;
  } else if (enCode == CURLE_OPERATION_TIMEDOUT &&
             (m_stRecord.stNotes.bRequestSent || oClock.totalSpent())) {
    // Past the connection's set-up only CURLOPT_TIMEOUT_MS ends a transfer
    // with this code: the fetch's total, which libcurl counts from its own
    // start, a fraction of a millisecond after the clock's.
    m_stRecord.enHit = EBoundHit::TOTAL;
  }
  return enCode;
}

bool CHttpConnectionSvr::prepareFetch(const CUrlReading& oUrl, tagHttpRecvBuf& stRecv,
                                      curl_socket_t* piKeptSocket) {
  // A new connection takes the kept one's place when the kept one's
  // transport or framing failed in the last fetch (an HTTP/2 connection
  // whose stream stalled stays in libcurl's cache, and would hold up every
  // later picture), and for every fetch of a camera that leaves requests on
  // kept connections unanswered. Looked at before any option: a reset
  // clears every option of the handle.
  const curl_socket_t iKept = keptSocket();
  if (!switchCamera(oUrl)) {
    logFailureCode(CURLE_FAILED_INIT);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.", FETCH_NAME,
                m_oTag.getText());
    return false;
  }
  const bool bFresh = m_bNewConnectionNext || m_bKeptUnanswered;
  *piKeptSocket = bFresh ? CURL_SOCKET_BAD : iKept;
  // After a failed fetch the camera's name is looked up anew: it may have
  // moved to another address while libcurl kept the old one for 60 s.
  lookUpAnew(m_bLookUpNext);
  CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &stRecv);
  if (enCode == CURLE_OK) {
    enCode = curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, bFresh ? 1L : 0L);
  }
  if (enCode != CURLE_OK) {
    logFailureCode(enCode);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set user parameter for one curl object.[Error: %d]",
                FETCH_NAME, m_oTag.getText(), static_cast<int>(enCode));
    return false;
  }
  // The trust file's rules for this camera; last, as it may ask for a new
  // connection.
  // Its own line names the option and libcurl's code.
  if (!m_oTrust.apply(m_pCurl, oUrl)) {
    logFailureCode(CURLE_FAILED_INIT);
    return false;
  }
  enCode = curl_easy_setopt(m_pCurl, CURLOPT_URL, oUrl.url().c_str());
  if (enCode != CURLE_OK) {
    logFailureCode(enCode);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set url for one curl object.[Error: %d]", FETCH_NAME,
                m_oTag.getText(), static_cast<int>(enCode));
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
    logFailureCode(CURLE_OUT_OF_MEMORY);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! Out of memory while reading the URL.",
                FETCH_NAME, m_oTag.getText());
    return SRC_ERR_FAILED;
  }
  const std::string& strUrl = oUrl.url();
  if (pcBuffer == nullptr || ulLength == 0 || strUrl.empty()) {
    logFailureCode(strUrl.empty() ? CURLE_URL_MALFORMAT : CURLE_BAD_FUNCTION_ARGUMENT);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer. url:%s",
                FETCH_NAME, m_oTag.getText(), oUrl.getText());
    return SRC_ERR_INVALID_PARAM;
  }
  if (m_pCurl == nullptr) {
    logFailureCode(CURLE_FAILED_INIT);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.",
                FETCH_NAME, m_oTag.getText());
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
                FETCH_NAME, m_oTag.getText(), oUrl.getText());
    return SRC_ERR_FAILED;
  }
  CFetchClock oClock(m_stBounds);
  tagHttpRecvBuf stRecv{m_ulPortID, pcBuffer, ulLength, 0, &m_stRecord};
  curl_socket_t iKeptSocket = CURL_SOCKET_BAD;
  if (!prepareFetch(oUrl, stRecv, &iKeptSocket)) return SRC_ERR_FAILED;
  m_ulRequestsSent = 0;
  CURLcode enCode = perform(stRecv, oClock, iKeptSocket);
  // Once more on a new connection, within what is left of the fetch, when
  // the request was lost; the name is looked up anew for it.
  bool bRetried = false;
  if (enCode != CURLE_OK && sendAgain(m_stRecord, enCode) &&
      curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK) {
    bRetried = true;
    lookUpAnew(true);
    enCode = perform(stRecv, oClock, CURL_SOCKET_BAD);
  }
  tagTransferRecord& stRecord = m_stRecord;
  // A stream: its first part is the picture, or why it gave none.
  enCode = judgeStreamEnd(stRecord.stFraming, enCode, stRecord.enHit != EBoundHit::NONE,
                          stRecord.enHit == EBoundHit::SILENCE);
  stRecord.stNotes.enStream = streamNoteOf(stRecord.stFraming);
  // A sound end of a transfer libcurl calls done: where the framing cannot
  // vouch for it, the picture's own end decides (answer_framing.h). Then
  // what the answer holds: nothing, or a text page, is no picture.
  if (enCode == CURLE_OK &&
      !answerEndIsSound(stRecord.stFraming, stRecord.stNotes.acTlsVersion[0] != '\0',
                        stRecv.pcBuffer, stRecv.ulDataLen, m_ulPortID)) {
    enCode = CURLE_RECV_ERROR;
  }
  if (enCode == CURLE_OK) judgeAnswerContent(stRecord.stFraming, stRecv.pcBuffer, stRecv.ulDataLen);
  noteLastConnection();
  noteAuthUsed(oUrl);
  stRecord.stNotes.dFetchMs = oClock.elapsedMs();
  stRecord.stNotes.bRetried = bRetried;
  logFetchReport(m_pCurl, m_oTag, stRecord.stNotes, stRecv.ulDataLen);
  m_oTrust.report(m_pCurl, oUrl, enCode, m_acCurlError);
  const uint32_t ulResult = judgeTransfer(oUrl, enCode, oClock, stRecv.ulDataLen);
  m_bNewConnectionNext = nextFetchNeedsNewConnection(stRecord, enCode);
  m_bLookUpNext = ulResult != SRC_OK;
  noteKeptUnanswered();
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
    if (m_stRecord.stFraming.enFault != EFramingFault::NONE) {
      enShown = framingFaultCode(m_stRecord.stFraming.enFault);
    } else if (m_stRecord.bKeptAsking) {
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
  if (!m_stRecord.stFraming.bHeaderEnded) {
    logFailureCode(CURLE_WEIRD_SERVER_REPLY);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The answer's header is incomplete.",
                FETCH_NAME, m_oTag.getText());
    return SRC_ERR_FAILED;
  }
  // A well-framed answer that holds no picture: empty, or a text page.
  if (m_stRecord.stFraming.stContent.enRefusal != EContentRefusal::NONE) {
    logFailureCode(contentRefusalCode(m_stRecord.stFraming.stContent.enRefusal));
    logContentRefusal(m_stRecord.stFraming.stContent, m_ulPortID);
    return SRC_ERR_FAILED;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s got one picture! HTTP status:%ld bytes:%lu",
              FETCH_NAME, m_oTag.getText(), lStatus,
              static_cast<unsigned long>(ulBytes));
  return SRC_OK;
}

void CHttpConnectionSvr::noteLastConnection() {
  long lVersion = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_HTTP_VERSION, &lVersion);
  // An answer that only calls itself HTTP/2 ("HTTP/2 200" over HTTP/1.1)
  // came over a connection whose bytes past it are read as HTTP/1's.
  m_bLastHttp2 = m_stRecord.bHttp2Agreed &&
                 (lVersion == CURL_HTTP_VERSION_2_0 || lVersion == CURL_HTTP_VERSION_3);
}

void CHttpConnectionSvr::noteAuthUsed(const CUrlReading& oUrl) {
  char* const pcUsed = m_stRecord.stNotes.acAuthUsed;
  pcUsed[0] = '\0';
  if (!oUrl.hasCredentials()) return;  // libcurl sends no Authorization
  // libcurl picks the strongest scheme of those the camera's 401 offered
  // that the handle allows (Digest before Basic), and keeps it for later
  // transfers, whose requests carry it from the first.
  const long lPickedBefore = m_lAuthPicked;
  long lOffered = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_HTTPAUTH_AVAIL, &lOffered);
  if ((lOffered & CURLAUTH_DIGEST) != 0) {
    m_lAuthPicked = CURLAUTH_DIGEST;
  } else if ((lOffered & CURLAUTH_BASIC) != 0) {
    m_lAuthPicked = CURLAUTH_BASIC;
  }
  // The transfer's last request carried credentials when it followed a
  // 401 of the transfer, or libcurl had a scheme before it.
  if (m_lAuthPicked == 0 || (m_stRecord.ulRequests < 2 && lPickedBefore == 0)) return;
  const char* const pcScheme = m_lAuthPicked == CURLAUTH_DIGEST ? "Digest" : "Basic";
  memcpy(pcUsed, pcScheme, strlen(pcScheme) + 1);
}

void CHttpConnectionSvr::noteKeptUnanswered() {
  if (m_bKeptUnanswered || !keptRequestUnanswered(m_stRecord)) return;
  m_bKeptUnanswered = true;
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s the camera left a request over a kept connection unanswered that its "
              "TCP had taken: its later fetches take new connections.",
              FETCH_NAME, m_oTag.getText());
}
