#include "url_text.h"

#include <ctype.h>

#include <algorithm>

namespace {

bool isSecretName(std::string strName) {
  std::transform(strName.begin(), strName.end(), strName.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  static const char* const s_apcWords[] = {"pass", "pwd", "token", "key", "auth", "sig", "secret"};
  for (const char* pcWord : s_apcWords) {
    if (strName.find(pcWord) != std::string::npos) return true;
  }
  return false;
}

// Masks values of secret parameters in "a=1&token=x#frag" style text.
std::string maskParameters(const std::string& strText) {
  std::string strOut;
  size_t uPos = 0;
  while (uPos <= strText.size()) {
    size_t uEnd = strText.find_first_of("&;#", uPos);
    if (uEnd == std::string::npos) uEnd = strText.size();
    const std::string strPair = strText.substr(uPos, uEnd - uPos);
    const size_t uEq = strPair.find('=');
    if (uEq != std::string::npos && isSecretName(strPair.substr(0, uEq))) {
      strOut += strPair.substr(0, uEq + 1) + "***";
    } else {
      strOut += strPair;
    }
    if (uEnd == strText.size()) break;
    strOut += strText[uEnd];
    uPos = uEnd + 1;
  }
  return strOut;
}

}  // namespace

std::string maskUrl(const std::string& strUrl) {
  const size_t uScheme = strUrl.find("://");
  const size_t uAuthStart = uScheme == std::string::npos ? 0 : uScheme + 3;
  size_t uAuthEnd = strUrl.find_first_of("/?#", uAuthStart);
  if (uAuthEnd == std::string::npos) uAuthEnd = strUrl.size();
  std::string strAuthority = strUrl.substr(uAuthStart, uAuthEnd - uAuthStart);
  const size_t uAt = strAuthority.rfind('@');
  if (uAt != std::string::npos) {
    const size_t uColon = strAuthority.find(':');
    if (uColon < uAt) strAuthority = strAuthority.substr(0, uColon + 1) + "***" +
                                     strAuthority.substr(uAt);
  }
  std::string strRest = strUrl.substr(uAuthEnd);
  const size_t uQuery = strRest.find_first_of("?#");
  if (uQuery != std::string::npos) {
    strRest = strRest.substr(0, uQuery + 1) + maskParameters(strRest.substr(uQuery + 1));
  }
  return strUrl.substr(0, uAuthStart) + strAuthority + strRest;
}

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
