#include "http_connection_svr.h"

#include <stdint.h>
#include <string.h>

#include "fetch_report.h"
#include "kept_connection.h"
#include "module_log.h"
#include "outside_text.h"
#include "port_tag.h"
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
      m_pMulti(nullptr),
      m_bInMulti(false),
      m_stBounds(stBounds),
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

void CHttpConnectionSvr::leaveMulti() {
  if (m_bInMulti) curl_multi_remove_handle(m_pMulti, m_pCurl);
  m_bInMulti = false;
}

void CHttpConnectionSvr::releaseHttp() {
  leaveMulti();
  if (m_pCurl != nullptr) {
    curl_easy_cleanup(m_pCurl);
    m_pCurl = nullptr;
  }
  // Closes the kept connection, which the multi handle holds.
  if (m_pMulti != nullptr) {
    curl_multi_cleanup(m_pMulti);
    m_pMulti = nullptr;
  }
  m_bUsed = false;
  m_bHaveLastEnds = false;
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
  tlsWatchCloseNotify(pThis->m_pCurl, &pThis->m_stFraming.bCloseNotify);
  return CURL_PREREQFUNC_OK;
}

int CHttpConnectionSvr::onSocketMade(void* pSelf, curl_socket_t iSocket, curlsocktype) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis != nullptr) noteSocket(pThis->m_stSockets, iSocket);
  return CURL_SOCKOPT_OK;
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
  // curl_easy_reset forgets them; the connections stay in the multi handle.
  curl_easy_reset(m_pCurl);
  if (!setHandleOptions()) {
    releaseHttp();
    return false;
  }
  return true;
}

void CHttpConnectionSvr::logTransferFailure(const CUrlReading& oUrl, CURLcode enCode,
                                            EBoundHit enHit, const CFetchClock& oClock) const {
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
  ZQ_LOG_AS(LOG_LEVEL_ERROR, SRC_ERR_FAILED, HTTP_TRANSFER_MODULE_ID, ZQ_LOG_FILE_HTTP,
            "[%s] %s failed to get one picture! Errcode:%d", FETCH_NAME,
            CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
  if (enHit != EBoundHit::NONE) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                enHit == EBoundHit::STALL
                    ? "[%s] %s the camera sent nothing for %u ms (the silence bound)."
                    : "[%s] %s the fetch took %u ms (the total bound).",
                FETCH_NAME, CPortTag(m_ulPortID).getText(),
                static_cast<unsigned>(enHit == EBoundHit::STALL
                                          ? oClock.bounds().ulStallTimeoutMs
                                          : oClock.bounds().ulTotalTimeoutMs));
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
  if (!m_bInMulti || m_bLastTls || m_bLastHttp2) return false;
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
  m_pMulti = m_pCurl != nullptr ? curl_multi_init() : nullptr;
  if (m_pMulti == nullptr) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s failed to create one curl object.",
                INIT_NAME, CPortTag(m_ulPortID).getText());
    releaseHttp();
    return SRC_ERR_FAILED;
  }
  // One camera at a time: one kept-alive connection, so that a new one
  // replaces it (see lastConnectionIsSpoilt).
  if (curl_multi_setopt(m_pMulti, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK || !setHandleOptions()) {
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
  leaveMulti();
  CURLcode enCode = CURLE_OK;
  if (!oClock.applyTo(m_pCurl, &enCode)) return enCode;
  EBoundHit enHit = EBoundHit::NONE;
  enCode = runBoundedTransfer(m_pMulti, m_pCurl, oClock, &enHit, &m_bInMulti);
  m_enLastHit = enHit;
  return enCode;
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
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The URL's user name or password holds a "
                "control byte; no request sent for %s",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), oUrl.getText());
    return SRC_ERR_FAILED;
  }
  CFetchClock oClock(m_stBounds);
  // A kept-alive connection that is not silent between answers holds what
  // the camera sent past its last answer (more bytes than its framing said,
  // or its close); read as the next answer, they would make a picture of
  // leftovers. A new connection takes its place. Looked at first: the
  // socket can be asked for only while the handle is in the multi handle.
  const bool bFresh = lastConnectionIsSpoilt();
  leaveMulti();
  // Before any option: a reset clears every option of the handle.
  if (!forgetOtherCamera(oUrl)) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.", FETCH_NAME,
                CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  tagHttpRecvBuf stRecv{m_ulPortID, pcBuffer, ulLength, 0};
  CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &stRecv);
  if (enCode == CURLE_OK) {
    enCode = curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, bFresh ? 1L : 0L);
  }
  if (enCode != CURLE_OK) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set user parameter for one curl object.[Error: %d]",
                FETCH_NAME, CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return SRC_ERR_FAILED;
  }
  // The trust file's rules for this camera; last, as it may ask for a new
  // connection.
  if (!m_oTrust.apply(m_pCurl, oUrl)) return SRC_ERR_FAILED;
  enCode = curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
  if (enCode != CURLE_OK) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set url for one curl object.[Error: %d]", FETCH_NAME,
                CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return SRC_ERR_FAILED;
  }
  m_ulRequestsSent = 0;
  m_bKeptAsking = false;
  m_stNotes = tagTransferNotes{};
  enCode = perform(stRecv, oClock);
  // The kept connection held bytes past the last answer (onRequestReady):
  // once more on a new connection, within what is left of the fetch.
  if (enCode == CURLE_ABORTED_BY_CALLBACK && m_bConnectionSpoilt &&
      curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK) {
    m_stNotes.bRetried = true;
    enCode = perform(stRecv, oClock);
  }
  // A sound end of a transfer libcurl calls done: over TLS, an answer
  // framed by the connection's end needs the camera's close_notify.
  if (enCode == CURLE_OK && !answerEndIsSound(m_stFraming, m_stNotes.acTlsVersion[0] != '\0')) {
    enCode = CURLE_RECV_ERROR;
  }
  noteLastConnection();
  m_stNotes.dFetchMs = oClock.elapsedMs();
  logFetchReport(m_pCurl, m_ulPortID, m_stNotes, stRecv.ulDataLen);
  m_oTrust.report(m_pCurl, oUrl, enCode);
  if (enCode != CURLE_OK) {
    logTransferFailure(oUrl, enCode, m_enLastHit, oClock);
    return SRC_ERR_FAILED;
  }
  // Only a successful response is a picture: an error page is not.
  long lStatus = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &lStatus);
  if (lStatus < 200 || lStatus > 299) {
    logRefusedStatus(lStatus);
    return SRC_ERR_FAILED;
  }
  // A server that closed before its header ended sent no answer, only part
  // of one, even though libcurl reports no error.
  if (!m_stFraming.bHeaderEnded) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The answer's header is incomplete.",
                FETCH_NAME, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  ulLength = stRecv.ulDataLen;
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s got one picture! HTTP status:%ld bytes:%lu",
              FETCH_NAME, CPortTag(m_ulPortID).getText(), lStatus,
              static_cast<unsigned long>(ulLength));
  return SRC_OK;
}

void CHttpConnectionSvr::noteLastConnection() {
  long lVersion = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_HTTP_VERSION, &lVersion);
  m_bLastHttp2 = lVersion == CURL_HTTP_VERSION_2_0 || lVersion == CURL_HTTP_VERSION_3;
  m_bLastTls = m_stNotes.acTlsVersion[0] != '\0';
}
