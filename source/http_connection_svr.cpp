#include "http_connection_svr.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "curl_residence.h"
#include "fetch_report.h"
#include "kept_connection.h"
#include "loggable_url.h"
#include "module_log.h"
#include "outside_text.h"
#include "plain_url.h"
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

// libcurl's header callback: libcurl hands it each complete header line of
// the answer. The blank line that ends a header block sets the flag in
// pUserData; a status line starts a new block (after a 1xx answer) and
// clears it. libcurl ends a transfer without error when the server closes
// in the middle of the header, so this flag is how such an answer is told
// from one with an empty body.
size_t header_callback(char* pcData, size_t uSize, size_t uCount, void* pUserData) {
  const size_t uLength = uSize * uCount;
  bool* pbHeaderEnded = static_cast<bool*>(pUserData);
  if (pbHeaderEnded == nullptr) return uLength;
  if ((uLength == 2 && pcData[0] == '\r' && pcData[1] == '\n') || (uLength == 1 && pcData[0] == '\n')) {
    *pbHeaderEnded = true;
  } else if (uLength >= 5 && memcmp(pcData, "HTTP/", 5) == 0) {
    *pbHeaderEnded = false;
  }
  return uLength;
}

// "scheme://host:port" of a URL as libcurl reads it for the transfer, or ""
// when it cannot read it.
std::string originOf(const std::string& strUrl) {
  std::string strOrigin;
  // A plain URL's parts are known without a parse (plain_url.h).
  if (plainUrlOrigin(strUrl, &strOrigin)) return strOrigin;
  CURLU* pUrl = curl_url();
  if (pUrl == nullptr) return "";
  if (curl_url_set(pUrl, CURLUPART_URL, strUrl.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    static const CURLUPart s_aenParts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_ZONEID,
                                           CURLUPART_PORT};
    for (CURLUPart enPart : s_aenParts) {
      char* pcText = nullptr;
      if (curl_url_get(pUrl, enPart, &pcText, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        strOrigin += pcText;
        curl_free(pcText);
      }
      strOrigin += '|';
    }
  }
  curl_url_cleanup(pUrl);
  return strOrigin;
}

}  // namespace

#ifndef ZQ_VERSION
#error "ZQ_VERSION must name the module's version"
#endif

const char* httpUserAgent() { return "zq-image-source/" ZQ_VERSION; }

CHttpConnectionSvr::CHttpConnectionSvr(uint32_t ulPortID, const tagHttpBounds& stBounds)
    : m_ulPortID(ulPortID),
      m_pCurl(nullptr),
      m_stBounds(stBounds),
      m_acCurlError{},
      m_stNotes{},
      m_bUsed(false),
      m_stLastEnds{},
      m_bHaveLastEnds(false),
      m_bConnectionSpoilt(false) {}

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
  if (m_pCurl != nullptr) {
    curl_easy_cleanup(m_pCurl);
    m_pCurl = nullptr;
  }
  m_bUsed = false;
  m_bHaveLastEnds = false;
}

namespace {

constexpr const char* INIT_NAME = "CHttpConnectionSvr::initHttp";

// Pictures come over HTTP only: no local files, no other protocols, also
// not through a redirect.
constexpr const char* ALLOWED_PROTOCOLS = "http,https";
constexpr long ALLOWED_PROTOCOL_MASK = CURLPROTO_HTTP | CURLPROTO_HTTPS;

}  // namespace

bool CHttpConnectionSvr::optionSet(CURLcode enCode, const char* pcOption) const {
  if (enCode == CURLE_OK) return true;
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s failed to set %s for one curl object.[Error: %d]", INIT_NAME,
              CPortTag(m_ulPortID).getText(), pcOption, static_cast<int>(enCode));
  return false;
}

// The text options exist from libcurl 7.85.0 on; an older libcurl answers
// CURLE_UNKNOWN_OPTION, and its bit-mask option sets the same protocols.
// The mask options are deprecated in newer headers, not removed.
bool CHttpConnectionSvr::restrictProtocols(bool bRedirects) {
  const char* const pcMaskName = bRedirects ? "CURLOPT_REDIR_PROTOCOLS" : "CURLOPT_PROTOCOLS";
#if LIBCURL_VERSION_NUM >= 0x075500
  const char* const pcTextName =
      bRedirects ? "CURLOPT_REDIR_PROTOCOLS_STR" : "CURLOPT_PROTOCOLS_STR";
  const CURLcode enCode = curl_easy_setopt(
      m_pCurl, bRedirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR,
      ALLOWED_PROTOCOLS);
  if (enCode != CURLE_UNKNOWN_OPTION) return optionSet(enCode, pcTextName);
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s this libcurl lacks %s.[Error: %d] Using %s instead.", INIT_NAME,
              CPortTag(m_ulPortID).getText(), pcTextName, static_cast<int>(enCode), pcMaskName);
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLoption enMask = bRedirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop
  return optionSet(curl_easy_setopt(m_pCurl, enMask, ALLOWED_PROTOCOL_MASK), pcMaskName);
}

// libcurl ends a name lookup at the connect bound, but then waits for its
// lookup thread to finish, for as long as the system's resolver tries
// (resolv.conf's timeout times attempts: 30 s and more), with the filter's
// lock held. CURLOPT_QUICK_EXIT (libcurl 7.87.0) lets the thread go
// instead: it ends by itself when the resolver gives up, in libcurl's code,
// which therefore stays loaded (curl_residence.h). Where libcurl cannot be
// kept, or lacks the option, the lookup keeps its wait.
bool CHttpConnectionSvr::boundNameLookups() {
#if LIBCURL_VERSION_NUM >= 0x075700
  if (!keepLibcurlLoaded()) return true;
  const CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_QUICK_EXIT, 1L);
  if (enCode != CURLE_UNKNOWN_OPTION) return optionSet(enCode, "CURLOPT_QUICK_EXIT");
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s this libcurl lacks %s.[Error: %d] A name lookup may outlast the connect "
              "bound.",
              INIT_NAME, CPortTag(m_ulPortID).getText(), "CURLOPT_QUICK_EXIT",
              static_cast<int>(enCode));
#endif
  return true;
}

bool CHttpConnectionSvr::setHandleOptions() {
  if (curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, read_callback) != CURLE_OK) return false;
  return
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, header_callback),
                "CURLOPT_HEADERFUNCTION") &&
      // One camera at a time: one kept-alive connection, so that a new
      // one replaces it (see lastConnectionIsSpoilt).
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_MAXCONNECTS, 1L), "CURLOPT_MAXCONNECTS") &&
      // Cameras are reached directly: "" makes libcurl ignore the
      // process's http_proxy, https_proxy and all_proxy, which would send
      // the pictures and their credentials through whatever proxy the
      // host's environment names.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_PROXY, ""), "CURLOPT_PROXY") &&
      // The host is multi-threaded: no signals for DNS time-outs.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL") &&
      restrictProtocols(false) && restrictProtocols(true) &&
      boundNameLookups() &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_CONNECTTIMEOUT_MS,
                                 static_cast<long>(m_stBounds.ulConnectTimeoutMs)),
                "CURLOPT_CONNECTTIMEOUT_MS") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_LIMIT,
                                 static_cast<long>(m_stBounds.ulLowSpeedBytes)),
                "CURLOPT_LOW_SPEED_LIMIT") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_TIME,
                                 static_cast<long>(m_stBounds.ulLowSpeedSeconds)),
                "CURLOPT_LOW_SPEED_TIME") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT_MS,
                                 static_cast<long>(m_stBounds.ulTotalTimeoutMs)),
                "CURLOPT_TIMEOUT_MS") &&
      // Credentials in the URL go out only once the camera's 401 has
      // named its scheme, Digest where it offers Digest: libcurl's
      // default would send them as Basic, in the clear, with the first
      // request. A URL without credentials sends no Authorization.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_HTTPAUTH,
                                 static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST)),
                "CURLOPT_HTTPAUTH") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_USERAGENT, httpUserAgent()),
                "CURLOPT_USERAGENT") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, m_acCurlError),
                "CURLOPT_ERRORBUFFER") &&
      setReportOptions();
}

bool CHttpConnectionSvr::setReportOptions() {
  // What the fetch report needs to see during the transfer: the
  // connection chosen for each request (its TLS version) and the requests
  // sent (their Authorization scheme), and the certificates of a new TLS
  // connection. The debug function goes first: libcurl would write its
  // verbose text to stderr without one.
  return optionSet(curl_easy_setopt(m_pCurl, CURLOPT_PREREQFUNCTION, onRequestReady),
                   "CURLOPT_PREREQFUNCTION") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_PREREQDATA, this), "CURLOPT_PREREQDATA") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_DEBUGFUNCTION, transfer_debug_callback),
                   "CURLOPT_DEBUGFUNCTION") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_DEBUGDATA, &m_stNotes),
                   "CURLOPT_DEBUGDATA") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_VERBOSE, 1L), "CURLOPT_VERBOSE") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_CERTINFO, 1L), "CURLOPT_CERTINFO");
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
  if (bSameConnection && connectionHoldsBytes(pThis->m_pCurl, stEnds)) {
    pThis->m_bConnectionSpoilt = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool CHttpConnectionSvr::forgetOtherCamera(const std::string& strUrl) noexcept {
  std::string strOrigin;
  bool bKnown = true;
  try {
    strOrigin = originOf(strUrl);
  } catch (...) {
    bKnown = false;  // out of memory: take it for another camera
  }
  if (m_bUsed && bKnown && strOrigin == m_strOrigin) return true;
  m_strOrigin.swap(strOrigin);
  if (!m_bUsed) {
    m_bUsed = true;
    return true;
  }
  // libcurl keeps the scheme a camera's 401 picked, and its Digest nonce,
  // for every later transfer of the handle: another camera would get
  // credentials straight away, as Basic if the last one wanted Basic.
  // curl_easy_reset forgets them and keeps the live connections.
  curl_easy_reset(m_pCurl);
  if (!setHandleOptions()) {
    releaseHttp();
    return false;
  }
  return true;
}

void CHttpConnectionSvr::logTransferFailure(const std::string& strUrl, CURLcode enCode) const {
  static const char* const s_pcName = "CHttpConnectionSvr::getPicture";
  ZQ_LOG_AS(LOG_LEVEL_ERROR, SRC_ERR_FAILED, HTTP_TRANSFER_MODULE_ID, ZQ_LOG_FILE_HTTP,
            "[%s] %s failed to get one picture! Errcode:%d", s_pcName,
            CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
  // libcurl's detail names the host and port as libcurl read them. For a
  // URL whose text can be read two ways, that may be part of a password
  // (http://admin:1234#5678@camera reads as host admin, port 1234), so
  // such a URL gets only the fixed text of the code.
  // The detail is outside text: it holds certificate names, host names and
  // parts of the camera's answer.
  const bool bShowDetail = m_acCurlError[0] != '\0' && CLoggableUrl(strUrl).isShown();
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s libcurl: %s", s_pcName,
              CPortTag(m_ulPortID).getText(),
              COutsideText(bShowDetail ? m_acCurlError : curl_easy_strerror(enCode)).getText());
}

void CHttpConnectionSvr::logRefusedStatus(long lStatus) const {
  static const char* const s_pcName = "CHttpConnectionSvr::getPicture";
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s failed to get one picture! HTTP status:%ld", s_pcName,
              CPortTag(m_ulPortID).getText(), lStatus);
  if (lStatus != 401) return;
  // Says what the camera asked for, so that a wrong scheme can be told
  // from a wrong password.
  const std::string strSchemes = askedSchemes(m_pCurl, -1);
  if (strSchemes.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s the camera names no authentication scheme.", s_pcName,
                CPortTag(m_ulPortID).getText());
    return;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s the camera asks for %s authentication.",
              s_pcName, CPortTag(m_ulPortID).getText(), strSchemes.c_str());
}

bool CHttpConnectionSvr::lastConnectionIsSpoilt() const {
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
  if (m_pCurl == nullptr) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s failed to create one curl object.",
                INIT_NAME, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  if (!setHandleOptions()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s failed to create one curl object.",
                INIT_NAME, CPortTag(m_ulPortID).getText());
    releaseHttp();
    return SRC_ERR_FAILED;
  }
  return SRC_OK;
}

CURLcode CHttpConnectionSvr::perform(tagHttpRecvBuf& stRecv, bool& bHeaderEnded) {
  stRecv.ulDataLen = 0;
  bHeaderEnded = false;
  m_acCurlError[0] = '\0';
  m_stNotes = tagTransferNotes{};
  m_bConnectionSpoilt = false;
  return curl_easy_perform(m_pCurl);
}

uint32_t CHttpConnectionSvr::getPicture(const std::string& strUrl, char* pcBuffer,
                                        uint32_t& ulLength) {
  static const char* const s_pcName = "CHttpConnectionSvr::getPicture";
  if (pcBuffer == nullptr || ulLength == 0 || strUrl.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer. url:%s",
                s_pcName, CPortTag(m_ulPortID).getText(), CLoggableUrl(strUrl).getText());
    return SRC_ERR_INVALID_PARAM;
  }
  if (m_pCurl == nullptr) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.",
                s_pcName, CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }

  // First, as a reset clears every option of the handle.
  if (!forgetOtherCamera(strUrl)) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s curl object status error.", s_pcName,
                CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  tagHttpRecvBuf stRecv{m_ulPortID, pcBuffer, ulLength, 0};
  bool bHeaderEnded = false;
  CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &stRecv);
  if (enCode == CURLE_OK) enCode = curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, &bHeaderEnded);
  // A kept-alive connection that is not silent between answers holds what
  // the camera sent past its last answer (more bytes than its framing said,
  // or its close); read as the next answer, they would make a picture of
  // leftovers. A new connection takes its place.
  if (enCode == CURLE_OK) {
    enCode = curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, lastConnectionIsSpoilt() ? 1L : 0L);
  }
  if (enCode != CURLE_OK) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set user parameter for one curl object.[Error: %d]",
                s_pcName, CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return SRC_ERR_FAILED;
  }
  enCode = curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
  if (enCode != CURLE_OK) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to set url for one curl object.[Error: %d]", s_pcName,
                CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return SRC_ERR_FAILED;
  }
  enCode = perform(stRecv, bHeaderEnded);
  // The kept connection held bytes past the last answer (onRequestReady):
  // once more on a new connection. The report line is that transfer's.
  if (enCode == CURLE_ABORTED_BY_CALLBACK && m_bConnectionSpoilt &&
      curl_easy_setopt(m_pCurl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK) {
    enCode = perform(stRecv, bHeaderEnded);
  }
  logFetchReport(m_pCurl, m_ulPortID, m_stNotes, stRecv.ulDataLen);
  if (enCode != CURLE_OK) {
    logTransferFailure(strUrl, enCode);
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
  if (!bHeaderEnded) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The answer's header is incomplete.", s_pcName,
                CPortTag(m_ulPortID).getText());
    return SRC_ERR_FAILED;
  }
  ulLength = stRecv.ulDataLen;
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s got one picture! HTTP status:%ld bytes:%lu",
              s_pcName, CPortTag(m_ulPortID).getText(), lStatus,
              static_cast<unsigned long>(ulLength));
  return SRC_OK;
}
