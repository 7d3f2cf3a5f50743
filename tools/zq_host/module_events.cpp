#include "module_events.h"

#include <stdlib.h>

#include <curl/curl.h>

#include "zq_platform_control.h"

namespace {

// The port tag every filter line carries: "[PortID: N]".
bool portOf(const std::string& strText, uint32_t& ulPort) {
  static const std::string s_strTag = "[PortID: ";
  const size_t uAt = strText.find(s_strTag);
  if (uAt == std::string::npos) return false;
  ulPort = static_cast<uint32_t>(strtoul(strText.c_str() + uAt + s_strTag.size(), nullptr, 10));
  return true;
}

// The number after strKey in strText, or -1.
long numberAfter(const std::string& strText, const std::string& strKey) {
  const size_t uAt = strText.find(strKey);
  if (uAt == std::string::npos) return -1;
  return strtol(strText.c_str() + uAt + strKey.size(), nullptr, 10);
}

}  // namespace

CModuleEvents::CModuleEvents() { zqPlatformSetLogSink(&CModuleEvents::sink, this); }

CModuleEvents::~CModuleEvents() { zqPlatformSetLogSink(nullptr, nullptr); }

void CModuleEvents::sink(const tagZqLogRecord& stRecord, void* pContext) {
  uint32_t ulPort = 0;
  if (!portOf(stRecord.strText, ulPort)) return;
  CModuleEvents* pSelf = static_cast<CModuleEvents*>(pContext);
  if (stRecord.enLevel < LOG_LEVEL_WARN) {
    // The fetcher's debug line of a picture it got carries its status.
    if (stRecord.strText.find("got one picture!") == std::string::npos) return;
    const long lStatus = numberAfter(stRecord.strText, "HTTP status:");
    std::lock_guard<std::mutex> oLock(pSelf->m_oMutex);
    pSelf->m_mapStatus[ulPort] = lStatus;
    return;
  }
  std::lock_guard<std::mutex> oLock(pSelf->m_oMutex);
  pSelf->m_mapErrors[ulPort].push_back(stRecord.strText);
}

long CModuleEvents::takeFetchStatus(uint32_t ulPort) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  auto it = m_mapStatus.find(ulPort);
  if (it == m_mapStatus.end()) return -1;
  const long lStatus = it->second;
  m_mapStatus.erase(it);
  return lStatus;
}

size_t CModuleEvents::mark(uint32_t ulPort) const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  auto it = m_mapErrors.find(ulPort);
  return it == m_mapErrors.end() ? 0 : it->second.size();
}

std::vector<std::string> CModuleEvents::since(uint32_t ulPort, size_t uMark) const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  auto it = m_mapErrors.find(ulPort);
  if (it == m_mapErrors.end() || it->second.size() <= uMark) return {};
  return std::vector<std::string>(it->second.begin() + static_cast<long>(uMark),
                                  it->second.end());
}

std::string CModuleEvents::fetchFailure(uint32_t ulPort, size_t uMark) const {
  std::string strFallback;
  for (const std::string& strText : since(ulPort, uMark)) {
    const long lCurl = numberAfter(strText, "Errcode:");
    if (lCurl == CURLE_WRITE_ERROR) {
      // The module's receive callback refuses a body that passes its buffer.
      return "the picture is larger than 2 MiB (2097152 bytes), the most the module fetches "
             "(libcurl error 23)";
    }
    if (lCurl >= 0) {
      // The module's next line gives libcurl's own words for it.
      std::string strWords = curl_easy_strerror(static_cast<CURLcode>(lCurl));
      for (const std::string& strLater : since(ulPort, uMark)) {
        static const std::string s_strKey = "libcurl: ";
        const size_t uAt = strLater.find(s_strKey);
        if (uAt != std::string::npos) strWords = strLater.substr(uAt + s_strKey.size());
      }
      return "transfer failed: " + strWords + " (libcurl error " + std::to_string(lCurl) + ")";
    }
    const long lStatus = numberAfter(strText, "HTTP status:");
    if (lStatus >= 0) {
      std::string strWhy = "the server answered HTTP " + std::to_string(lStatus);
      // On a 401 the module says next which scheme the camera asked for.
      for (const std::string& strLater : since(ulPort, uMark)) {
        static const std::string s_strAsks = "the camera asks for ";
        const size_t uAt = strLater.find(s_strAsks);
        if (uAt == std::string::npos) continue;
        std::string strScheme = strLater.substr(uAt + s_strAsks.size());
        if (!strScheme.empty() && strScheme.back() == '.') strScheme.pop_back();
        strWhy += "; the camera asks for " + strScheme;
      }
      return strWhy;
    }
    if (strFallback.empty() && strText.find("failed to get one picture") != std::string::npos) {
      strFallback = "the module could not fetch it";
    }
  }
  return strFallback;
}

bool isQueueFullLine(const std::string& strText) {
  return strText.find("the buffer queue is full.") != std::string::npos;
}
