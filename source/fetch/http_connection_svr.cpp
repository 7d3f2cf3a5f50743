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

extern "C" size_t read_callback(char* pcData, size_t uSize, size_t uCount,
                                void* pUserData) {
  // libcurl passes uSize 1; the guard keeps a hostile product from wrapping.
  const size_t uChunk = (uSize != 0 && uCount > SIZE_MAX / uSize) ? SIZE_MAX : uSize * uCount;
  tagHttpRecvBuf* pstRecv = static_cast<tagHttpRecvBuf*>(pUserData);
  if (pstRecv == nullptr) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] invalid param.",
                "read_callback");
    return uChunk;
  }
  if (pstRecv->pstFraming != nullptr &&
      takesStreamChunk(*pstRecv->pstFraming, pstRecv->pcBuffer, pstRecv->ulDataLen, pcData,
                       uChunk)) {
    return storeStreamChunk(*pstRecv->pstFraming, pstRecv->pcBuffer, pstRecv->ulBufSize,
                            &pstRecv->ulDataLen, pcData, uChunk);
  }
  // ulDataLen never exceeds ulBufSize, so the room left cannot wrap.
  const size_t uRoom = pstRecv->ulBufSize - pstRecv->ulDataLen;
  if (pcData != nullptr && uChunk <= uRoom) {
    ZELT_memcpy(pstRecv->pcBuffer + pstRecv->ulDataLen, pcData,
                static_cast<uint32_t>(uChunk));
    pstRecv->ulDataLen += static_cast<uint32_t>(uChunk);
    return uChunk;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer.",
              "read_callback", CPortTag(pstRecv->ulPortID).getText());
  if (pcData == nullptr) return uChunk;
  // The body is longer than the buffer: stop the transfer, which then fails.
  // Storing later chunks would splice a picture out of pieces.
  if (pstRecv->pstFraming != nullptr) noteTooLong(*pstRecv->pstFraming, pstRecv->ulBufSize);
  return 0;
}

namespace {

constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";

}  // namespace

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

int CHttpConnectionSvr::onRequestReady(void* pSelf, char* pcPeer, char* pcLocal, int iPeerPort,
                                       int iLocalPort) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr) return CURL_PREREQFUNC_OK;
  const char* pcVersion = tlsVersionOf(pThis->m_pCurl);
  const size_t uLength = strnlen(pcVersion, sizeof(pThis->m_stNotes.acTlsVersion) - 1);
  memcpy(pThis->m_stNotes.acTlsVersion, pcVersion, uLength);
  pThis->m_stNotes.acTlsVersion[uLength] = '\0';
  // A request over the connection of the last one: within a transfer after
  // a 401, or the first of a transfer on the kept connection. Over TLS the
  // bytes past the last answer may sit in the TLS library, out of sight of
  // the check before the transfer; here both places can be seen. The
  // transfer then stops and getPicture tries once on a new connection.
  const tagConnectionEnds stEnds = connectionEnds(pcPeer, pcLocal, iPeerPort, iLocalPort);
  const bool bSameConnection = pThis->m_bHaveLastEnds && sameEnds(stEnds, pThis->m_stLastEnds);
  const bool bFirstOfTransfer = !pThis->m_stNotes.bRequestSent;
  pThis->m_stLastEnds = stEnds;
  pThis->m_bHaveLastEnds = true;
  if (bSameConnection &&
      keptConnectionIsSpoilt(pThis->m_pCurl, socketWithEnds(pThis->m_stSockets, stEnds),
                             pThis->m_bLastHttp2)) {
    pThis->m_bConnectionSpoilt = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // A request past the cap: the camera keeps answering 401 (stale=true),
  // and libcurl would ask again for as long as it does.
  if (pThis->m_ulRequestsSent >= MAX_REQUESTS_PER_FETCH) {
    pThis->m_bKeptAsking = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++pThis->m_ulRequestsSent;
  // The request the transfer's answer is waited for goes over a kept
  // connection when it is the transfer's first over an earlier one; a
  // connection libcurl made anew for it (its own retry) is no kept one.
  if (bFirstOfTransfer || !bSameConnection) {
    pThis->m_bOnKept = bFirstOfTransfer && bSameConnection;
    pThis->m_ulKeptIdleMs =
        pThis->m_bOnKept
            ? static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        CFetchClock::Clock::now() - pThis->m_tLastTransferEnd)
                                        .count())
            : 0;
    if (pThis->m_pClock != nullptr) pThis->m_pClock->requestSent();
  }
  tlsWatchCloseNotify(pThis->m_pCurl, &pThis->m_stFraming.bCloseNotify);
  return CURL_PREREQFUNC_OK;
}

int CHttpConnectionSvr::onSocketMade(void* pSelf, curl_socket_t iSocket, curlsocktype) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis != nullptr) noteSocket(pThis->m_stSockets, iSocket);
  return CURL_SOCKOPT_OK;
}

int CHttpConnectionSvr::onDebug(CURL* pCurl, curl_infotype enType, char* pcData, size_t uSize,
                                void* pSelf) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr) return 0;
  // libcurl shows a plain connection's answer whole header lines and body
  // chunks at a time, a TLS connection's also record by record.
  if (pThis->m_pClock != nullptr &&
      (enType == CURLINFO_HEADER_IN || enType == CURLINFO_DATA_IN ||
       enType == CURLINFO_SSL_DATA_IN)) {
    pThis->m_pClock->noteArrival(enType != CURLINFO_SSL_DATA_IN);
  }
  return transfer_debug_callback(pCurl, enType, pcData, uSize, &pThis->m_stNotes);
}

int CHttpConnectionSvr::onProgress(void* pSelf, curl_off_t, curl_off_t llDownNow, curl_off_t,
                                   curl_off_t) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr || pThis->m_pClock == nullptr) return 0;
  pThis->m_pClock->noteBodyBytes(llDownNow);
  const EBoundHit enHit = pThis->m_pClock->silenceReached(pThis->m_bOnKept);
  if (enHit == EBoundHit::NONE) return 0;
  pThis->m_enLastHit = enHit;
  return 1;  // libcurl ends the transfer (CURLE_ABORTED_BY_CALLBACK)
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

void CHttpConnectionSvr::logFailureCode(CURLcode enCode) const {
  ZQ_LOG_AS(LOG_LEVEL_ERROR, SRC_ERR_FAILED, HTTP_TRANSFER_MODULE_ID, ZQ_LOG_FILE_HTTP,
            "[%s] %s failed to get one picture! Errcode:%d", FETCH_NAME,
            CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
}

void CHttpConnectionSvr::logBound(EBoundHit enHit, const CFetchClock& oClock) const {
  // The connection tells a NAT that forgot an idle connection from a camera
  // that hangs: only a kept one can have been forgotten. Each format is a
  // line of docs/integrating.md's table.
  struct tagBoundLine {
    EBoundHit enHit;
    uint32_t ulBoundMs;
    const char* pcOnNew;   // "%u": the bound
    const char* pcOnKept;  // "%u": the bound, "%lu": the idle time
  };
  const tagBoundLine astLines[] = {
      {EBoundHit::TOTAL, oClock.bounds().ulTotalTimeoutMs,
       "[%s] %s the fetch took %u ms (the total bound), over a new connection.",
       "[%s] %s the fetch took %u ms (the total bound), over a connection kept idle for %lu ms."},
      {EBoundHit::STALL, oClock.bounds().ulStallTimeoutMs,
       "[%s] %s no header line or body byte came for %u ms (the silence bound), over a new "
       "connection.",
       "[%s] %s no header line or body byte came for %u ms (the silence bound), over a "
       "connection kept idle for %lu ms."},
      // Only when the new connection could not be tried.
      {EBoundHit::KEPT_SILENT, oClock.bounds().ulKeptSilenceMs, "",
       "[%s] %s no header line or body byte came for %u ms after the request, over a "
       "connection kept idle for %lu ms."},
  };
  for (const tagBoundLine& stLine : astLines) {
    if (stLine.enHit != enHit) continue;
    const CPortTag oTag(m_ulPortID);
    const unsigned uBoundMs = static_cast<unsigned>(stLine.ulBoundMs);
    if (m_bOnKept) {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, stLine.pcOnKept, FETCH_NAME, oTag.getText(),
                  uBoundMs, static_cast<unsigned long>(m_ulKeptIdleMs));
    } else {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, stLine.pcOnNew, FETCH_NAME, oTag.getText(),
                  uBoundMs);
    }
  }
}

void CHttpConnectionSvr::logTransferFault(const CUrlReading& oUrl, CURLcode enCode,
                                          const CFetchClock& oClock) const {
  if (m_stFraming.enFault != EFramingFault::NONE) {
    logFramingFault(m_stFraming, m_ulPortID);
    return;
  }
  if (m_bKeptAsking) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The camera kept asking for credentials: "
                "%u requests sent.",
                FETCH_NAME, CPortTag(m_ulPortID).getText(),
                static_cast<unsigned>(m_ulRequestsSent));
    return;
  }
  if (m_enLastHit != EBoundHit::NONE) {
    logBound(m_enLastHit, oClock);
    return;
  }
  // libcurl's detail names the host and port as libcurl read them. For a
  // URL whose text can be read two ways, that may be part of a password
  // (http://admin:1234#5678@camera reads as host admin, port 1234), so
  // such a URL gets only the fixed text of the code.
  // The detail is outside text: it holds certificate names, host names and
  // parts of the camera's answer.
  const bool bShowDetail = m_acCurlError[0] != '\0' && oUrl.isShown();
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s libcurl: %s", FETCH_NAME,
              CPortTag(m_ulPortID).getText(),
              COutsideText(bShowDetail ? m_acCurlError : curl_easy_strerror(enCode)).getText());
}

void CHttpConnectionSvr::logRefusedStatus(long lStatus) const {
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s failed to get one picture! HTTP status:%ld", FETCH_NAME,
              CPortTag(m_ulPortID).getText(), lStatus);
  if (lStatus != 401) return;
  // Says what the camera asked for, so that a wrong scheme can be told
  // from a wrong password.
  const std::string strSchemes = askedSchemes(m_pCurl, -1);
  if (strSchemes.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s the camera names no authentication scheme.", FETCH_NAME,
                CPortTag(m_ulPortID).getText());
    return;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s the camera asks for %s authentication.",
              FETCH_NAME, CPortTag(m_ulPortID).getText(), strSchemes.c_str());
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
    logFailureCode(CURLE_FAILED_INIT);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.", FETCH_NAME,
                CPortTag(m_ulPortID).getText());
    return false;
  }
  CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &stRecv);
  if (enCode == CURLE_OK) {
    enCode = curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, bFresh ? 1L : 0L);
  }
  if (enCode != CURLE_OK) {
    logFailureCode(enCode);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set user parameter for one curl object.[Error: %d]",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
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
    logFailureCode(CURLE_OUT_OF_MEMORY);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! Out of memory while reading the URL.",
                FETCH_NAME, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  const std::string& strUrl = oUrl.url();
  if (pcBuffer == nullptr || ulLength == 0 || strUrl.empty()) {
    logFailureCode(strUrl.empty() ? CURLE_URL_MALFORMAT : CURLE_BAD_FUNCTION_ARGUMENT);
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer. url:%s",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), oUrl.getText());
    return SRC_ERR_INVALID_PARAM;
  }
  if (m_pCurl == nullptr) {
    logFailureCode(CURLE_FAILED_INIT);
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
  // A sound end of a transfer libcurl calls done: where the framing cannot
  // vouch for it, the picture's own end decides (answer_framing.h). Then
  // what the answer holds: nothing, or a text page, is no picture.
  if (enCode == CURLE_OK && !answerEndIsSound(m_stFraming, m_stNotes.acTlsVersion[0] != '\0',
                                                stRecv.pcBuffer, stRecv.ulDataLen, m_ulPortID)) {
    enCode = CURLE_RECV_ERROR;
  }
  if (enCode == CURLE_OK) judgeAnswerContent(m_stFraming, stRecv.pcBuffer, stRecv.ulDataLen);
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
  // A well-framed answer that holds no picture: empty, or a text page.
  if (m_stFraming.stContent.enRefusal != EContentRefusal::NONE) {
    logFailureCode(contentRefusalCode(m_stFraming.stContent.enRefusal));
    logContentRefusal(m_stFraming.stContent, m_ulPortID);
    return SRC_ERR_FAILED;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s got one picture! HTTP status:%ld bytes:%lu",
              FETCH_NAME, CPortTag(m_ulPortID).getText(), lStatus,
              static_cast<unsigned long>(ulBytes));
  return SRC_OK;
}

void CHttpConnectionSvr::noteOutcome(bool bPicture, const CFetchClock& oClock) {
  m_bLastFetchFailed = !bPicture;
  if (!bPicture) {
    if (m_ulFailedFetches == 0) m_tFirstFailure = oClock.startedAt();
    if (m_ulFailedFetches < UINT32_MAX) ++m_ulFailedFetches;
    return;
  }
  const CPortTag oTag(m_ulPortID);
  if (m_ulFailedFetches > 0) {
    const auto llSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                               CFetchClock::Clock::now() - m_tFirstFailure)
                               .count();
    ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
                "[%s] %s the camera answered again after %lu failed fetches in %lu s.",
                FETCH_NAME, oTag.getText(), static_cast<unsigned long>(m_ulFailedFetches),
                static_cast<unsigned long>(llSeconds));
    m_ulFailedFetches = 0;
  }
  // A picture that held the port (and the filter's lock) long: the port's
  // pushes waited as long. Its timings say whether the camera or the link
  // was slow.
  const double dFetchMs = oClock.elapsedMs();
  if (dFetchMs <= SLOW_FETCH_MS) return;
  curl_off_t llConnectUs = 0;
  curl_off_t llFirstByteUs = 0;
  curl_off_t llBytes = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_CONNECT_TIME_T, &llConnectUs);
  curl_easy_getinfo(m_pCurl, CURLINFO_STARTTRANSFER_TIME_T, &llFirstByteUs);
  curl_easy_getinfo(m_pCurl, CURLINFO_SIZE_DOWNLOAD_T, &llBytes);
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s got one picture in %lu ms, holding the port longer than %lu ms: connect "
              "%lu ms, first byte %lu ms, %lu bytes, %s connection, retry %s.",
              FETCH_NAME, oTag.getText(), static_cast<unsigned long>(dFetchMs),
              static_cast<unsigned long>(SLOW_FETCH_MS),
              static_cast<unsigned long>(llConnectUs / 1000),
              static_cast<unsigned long>(llFirstByteUs / 1000),
              static_cast<unsigned long>(llBytes), m_bOnKept ? "kept" : "new",
              m_stNotes.bRetried ? "yes" : "no");
}

void CHttpConnectionSvr::noteLastConnection() {
  long lVersion = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_HTTP_VERSION, &lVersion);
  m_bLastHttp2 = lVersion == CURL_HTTP_VERSION_2_0 || lVersion == CURL_HTTP_VERSION_3;
  m_bLastTls = m_stNotes.acTlsVersion[0] != '\0';
}
