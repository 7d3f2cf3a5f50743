#include "http_connection_svr.h"

#include <stdint.h>

#include "loggable_url.h"
#include "module_log.h"
#include "port_tag.h"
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

CHttpConnectionSvr::CHttpConnectionSvr(uint32_t ulPortID, const tagHttpBounds& stBounds)
    : m_ulPortID(ulPortID), m_pCurl(nullptr), m_stBounds(stBounds) {}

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

bool CHttpConnectionSvr::setHandleOptions() {
  if (curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, read_callback) != CURLE_OK) return false;
  return
      // The host is multi-threaded: no signals for DNS time-outs.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL") &&
      restrictProtocols(false) && restrictProtocols(true) &&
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
                "CURLOPT_TIMEOUT_MS");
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

  tagHttpRecvBuf stRecv{m_ulPortID, pcBuffer, ulLength, 0};
  CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &stRecv);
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
  enCode = curl_easy_perform(m_pCurl);
  if (enCode != CURLE_OK) {
    ZQ_LOG_AS(LOG_LEVEL_ERROR, SRC_ERR_FAILED, HTTP_TRANSFER_MODULE_ID, ZQ_LOG_FILE_HTTP,
              "[%s] %s failed to get one picture! Errcode:%d", s_pcName,
              CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
    return SRC_ERR_FAILED;
  }
  // Only a successful response is a picture: an error page is not.
  long lStatus = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &lStatus);
  if (lStatus < 200 || lStatus > 299) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! HTTP status:%ld", s_pcName,
                CPortTag(m_ulPortID).getText(), lStatus);
    return SRC_ERR_FAILED;
  }
  ulLength = stRecv.ulDataLen;
  return SRC_OK;
}
