#include "url_text.h"

#include <ctype.h>

#include "loggable_url.h"

std::string maskUrl(const std::string& strUrl) { return CLoggableUrl(strUrl).getText(); }

std::string fileNameOfUrl(const std::string& strUrl) {
  const size_t uScheme = strUrl.find("://");
  const size_t uPathStart = strUrl.find('/', uScheme == std::string::npos ? 0 : uScheme + 3);
  if (uPathStart == std::string::npos) return "picture";
  std::string strPath = strUrl.substr(uPathStart);
  strPath = strPath.substr(0, strPath.find_first_of("?#"));
  std::string strName = strPath.substr(strPath.rfind('/') + 1);
  for (char& c : strName) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  if (strName.empty() || strName == "." || strName == "..") return "picture";
  return strName;
}
