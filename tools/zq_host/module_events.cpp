#include "module_events.h"

#include <algorithm>

#include <stdlib.h>

#include <curl/curl.h>

#include "zq_platform_control.h"

namespace {

// The port tag every filter line carries: "[PortID: N]".
bool portOf(const std::string& strText, uint32_t& ulPort) {
  // "[PortID: 3]" gives 3, as strtoul stops at the bracket. Without the tag ulPort is left as it
  // was.
  static const std::string s_strTag = "[PortID: ";
  const size_t uAt = strText.find(s_strTag);
  if (uAt == std::string::npos) return false;
  ulPort = static_cast<uint32_t>(strtoul(strText.c_str() + uAt + s_strTag.size(), nullptr, 10));
  return true;
}

// The number after strKey in strText, or -1.
long numberAfter(const std::string& strText, const std::string& strKey) {
  // The first strKey counts, and blanks after it are skipped. A key with no digits after it gives
  // 0, not -1.
  const size_t uAt = strText.find(strKey);
  if (uAt == std::string::npos) return -1;
  return strtol(strText.c_str() + uAt + strKey.size(), nullptr, 10);
}

// The module shows a '"' of outside text as \x22, so that a quoted field of
// its log line ends where it should; zq-host's own line quotes nothing and
// shows it as it is. Every other escape stays: '\' is \x5C, so none of them
// reads as anything but an escape.
std::string readableOutsideText(const std::string& strCleaned) {
  std::string strOut;
  for (size_t uAt = 0; uAt < strCleaned.size(); ++uAt) {
    // compare() stops at the end of the string, so a cut-off escape is copied as it is. On a match
    // the 3 here and the loop's own step pass all four characters: a\x22b becomes a"b.
    if (strCleaned.compare(uAt, 4, "\\x22") == 0) {
      strOut += '"';
      uAt += 3;
    } else {
      strOut += strCleaned[uAt];
    }
  }
  return strOut;
}

}  // namespace

CModuleEvents::CModuleEvents() { zqPlatformSetLogSink(&CModuleEvents::sink, this); }

// Runs before the members are destroyed, so the sink is withdrawn while the mutex and maps still
// exist.
CModuleEvents::~CModuleEvents() { zqPlatformSetLogSink(nullptr, nullptr); }

void CModuleEvents::sink(const tagZqLogRecord& stRecord, void* pContext) {
  uint32_t ulPort = 0;
  if (!portOf(stRecord.strText, ulPort)) return;
  CModuleEvents* pSelf = static_cast<CModuleEvents*>(pContext);
  if (stRecord.enLevel < LOG_LEVEL_WARN) {
    tagFetchReport stReport;
    if (parseFetchReport(stRecord.strText, stReport)) {
      std::lock_guard<std::mutex> oLock(pSelf->m_oMutex);
      pSelf->m_mapReports[ulPort] = std::move(stReport);
      return;
    }
    // The trust line that follows an HTTPS fetch's report: "fetch trust: T; key ...".
    static const std::string s_strTrust = " fetch trust: ";
    const size_t uTrust = stRecord.strText.find(s_strTrust);
    if (uTrust != std::string::npos) {
      const size_t uFrom = uTrust + s_strTrust.size();
      const std::string strWord =
          stRecord.strText.substr(uFrom, stRecord.strText.find(';', uFrom) - uFrom);
      std::lock_guard<std::mutex> oLock(pSelf->m_oMutex);
      auto it = pSelf->m_mapReports.find(ulPort);
      if (it != pSelf->m_mapReports.end()) it->second.strTrust = strWord;
      return;
    }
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

bool CModuleEvents::takeFetchReport(uint32_t ulPort, tagFetchReport& stReport) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  auto it = m_mapReports.find(ulPort);
  if (it == m_mapReports.end()) return false;
  stReport = std::move(it->second);
  m_mapReports.erase(it);
  return true;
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
  // A copy, so the caller reads it without the lock. Of 5 lines, a mark of 2 gives the last 3.
  return std::vector<std::string>(it->second.begin() + static_cast<long>(uMark),
                                  it->second.end());
}

tagFetchFailure CModuleEvents::fetchFailure(uint32_t ulPort, size_t uMark) const {
  tagFetchFailure stFailure;
  const std::vector<std::string> vecLines = since(ulPort, uMark);
  // The module writes its transfer-failure line ("Errcode:") for every
  // failed fetch; when the fetch failed on the module's own check (a status,
  // a framing fault), the line beside it says more than the code.
  bool bOwnCheck = false;
  for (const std::string& strText : vecLines) {
    if (strText.find("failed to get one picture!") != std::string::npos &&
        strText.find("Errcode:") == std::string::npos) {
      bOwnCheck = true;
    }
  }
  // An answer the module refused for what it holds: a text page, or
  // nothing at all.
  for (const std::string& strText : vecLines) {
    static const std::string s_strPage = "The camera answered a ";
    const size_t uPage = strText.find(s_strPage);
    if (uPage != std::string::npos) {
      stFailure.strText = "not a picture: the camera answered a " +
                          readableOutsideText(strText.substr(uPage + s_strPage.size()));
      return stFailure;
    }
    if (strText.find("The answer is empty") != std::string::npos) {
      stFailure.strText = "the server sent an empty body, and an empty picture has no packets";
      return stFailure;
    }
  }
  for (const std::string& strText : vecLines) {
    const long lCode = numberAfter(strText, "Errcode:");
    const bool bEndless = std::any_of(vecLines.begin(), vecLines.end(), [](const std::string& s) {
      return s.find("without an end.") != std::string::npos;
    });
    if (lCode == CURLE_WRITE_ERROR && bEndless) {
      stFailure.lCurlCode = lCode;
      stFailure.strText =
          "the answer went on past 2 MiB (2097152 bytes), the most the module fetches, without "
          "an end (libcurl error 23)";
      return stFailure;
    }
    if (lCode == CURLE_WRITE_ERROR) {
      // The module's receive callback refuses a body that passes its buffer
      // (its own line after the code says so too).
      stFailure.lCurlCode = lCode;
      stFailure.strText =
          "the picture is larger than 2 MiB (2097152 bytes), the most the module fetches "
          "(libcurl error 23)";
      return stFailure;
    }
    const long lCurl = bOwnCheck ? -1 : lCode;
    if (lCurl >= 0) {
      // The module's next line gives libcurl's own words for it.
      std::string strWords = curl_easy_strerror(static_cast<CURLcode>(lCurl));
      for (const std::string& strLater : vecLines) {
        static const std::string s_strKey = "libcurl: ";
        const size_t uAt = strLater.find(s_strKey);
        if (uAt != std::string::npos) {
          strWords = readableOutsideText(strLater.substr(uAt + s_strKey.size()));
        }
      }
      stFailure.lCurlCode = lCurl;
      stFailure.strText =
          "transfer failed: " + strWords + " (libcurl error " + std::to_string(lCurl) + ")";
      if (lCurl == CURLE_UNSUPPORTED_PROTOCOL) {
        stFailure.strText += "; the module fetches http:// and https:// URLs only";
      }
      return stFailure;
    }
    const long lStatus = numberAfter(strText, "HTTP status:");
    if (lStatus >= 0) {
      stFailure.lStatus = lStatus;
      stFailure.strText = "the server answered HTTP " + std::to_string(lStatus);
      // On a 401 the module says next which scheme the camera asked for.
      for (const std::string& strLater : vecLines) {
        static const std::string s_strAsks = "the camera asks for ";
        const size_t uAt = strLater.find(s_strAsks);
        if (uAt == std::string::npos) continue;
        std::string strScheme = strLater.substr(uAt + s_strAsks.size());
        if (!strScheme.empty() && strScheme.back() == '.') strScheme.pop_back();
        stFailure.strText += "; the camera asks for " + strScheme;
        static const std::string s_strWord = " authentication";
        if (strScheme.size() > s_strWord.size() &&
            strScheme.compare(strScheme.size() - s_strWord.size(), s_strWord.size(), s_strWord) == 0) {
          strScheme.resize(strScheme.size() - s_strWord.size());
        }
        stFailure.strAsked = strScheme;
      }
      return stFailure;
    }
    if (stFailure.strText.empty() && strText.find("failed to get one picture") != std::string::npos) {
      stFailure.strText = "the module could not fetch it";
    }
  }
  return stFailure;
}

bool isQueueFullLine(const std::string& strText) {
  return strText.find("the buffer queue is full.") != std::string::npos;
}
