#include "url_text.h"

#include <ctype.h>

#include <curl/curl.h>

#include <memory>

#include "loggable_url.h"

std::string maskUrl(const std::string& strUrl) { return CLoggableUrl(strUrl).getText(); }

std::string fileNameOfUrl(const std::string& strUrl) {
  // Taken from the masked text, so that a file name shows no more than a
  // log line: no password, no parameter value, nothing of a URL that is
  // not shown at all.
  const CLoggableUrl oShown(strUrl);
  if (!oShown.isShown()) return "picture";
  const std::string strShown = oShown.getText();
  const size_t uScheme = strShown.find("://");
  const size_t uPathStart = strShown.find('/', uScheme == std::string::npos ? 0 : uScheme + 3);
  if (uPathStart == std::string::npos) return "picture";
  std::string strPath = strShown.substr(uPathStart);
  strPath = strPath.substr(0, strPath.find_first_of("?#"));
  std::string strName = strPath.substr(strPath.rfind('/') + 1);
  strName = strName.substr(0, strName.find(';'));
  for (char& c : strName) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  if (strName.empty() || strName == "." || strName == "..") return "picture";
  return strName;
}

tagUrlParts urlPartsOf(const std::string& strUrl) {
  tagUrlParts stParts;
  std::unique_ptr<CURLU, void (*)(CURLU*)> pUrl(curl_url(), curl_url_cleanup);
  if (!pUrl || curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK) {
    return stParts;
  }
  auto part = [&](CURLUPart enPart, unsigned uFlags) {
    char* pcText = nullptr;
    std::string strText;
    if (curl_url_get(pUrl.get(), enPart, &pcText, uFlags) == CURLUE_OK && pcText != nullptr) {
      strText = pcText;
    }
    curl_free(pcText);
    return strText;
  };
  stParts.bCredentials = !part(CURLUPART_USER, 0).empty() || !part(CURLUPART_PASSWORD, 0).empty();
  stParts.strScheme = part(CURLUPART_SCHEME, 0);
  const std::string strHost = part(CURLUPART_HOST, 0);
  const std::string strPort = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!strHost.empty()) stParts.strHostPort = strHost + (strPort.empty() ? "" : ":" + strPort);
  return stParts;
}
