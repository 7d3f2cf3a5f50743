#include "url_text.h"

#include <ctype.h>

#include "text/url_reading.h"

std::string maskUrl(const std::string& strUrl) { return CUrlReading(strUrl).getText(); }

std::string fileNameOfUrl(const std::string& strUrl) {
  // Taken from the masked text, so that a file name shows no more than a
  // log line: no password, no parameter value, nothing of a URL that is
  // not shown at all.
  const CUrlReading oShown(strUrl);
  if (!oShown.isShown()) return "picture";
  const std::string strShown = oShown.getText();
  const size_t uScheme = strShown.find("://");
  const size_t uPathStart = strShown.find('/', uScheme == std::string::npos ? 0 : uScheme + 3);
  if (uPathStart == std::string::npos) return "picture";
  std::string strPath = strShown.substr(uPathStart);
  strPath = strPath.substr(0, strPath.find_first_of("?#"));
  std::string strName = strPath.substr(strPath.rfind('/') + 1);
  strName = strName.substr(0, strName.find(';'));
  // A segment of name=value items keeps its names, not the masks of its
  // values ("user=***&channel=1" gives "user__channel_1").
  for (size_t uAt; (uAt = strName.find("***")) != std::string::npos;) strName.erase(uAt, 3);
  for (char& c : strName) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  if (strName.empty() || strName == "." || strName == "..") return "picture";
  return strName;
}

tagUrlParts urlPartsOf(const CUrlReading& oUrl) {
  tagUrlParts stParts;
  if (!oUrl.isRead()) return stParts;
  stParts.bCredentials = oUrl.hasCredentials();
  stParts.strScheme = oUrl.scheme();
  const std::string& strPort = oUrl.portText();
  if (!oUrl.host().empty()) {
    stParts.strHostPort = oUrl.host() + (strPort.empty() ? "" : ":" + strPort);
  }
  return stParts;
}
