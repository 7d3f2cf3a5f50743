#include "loggable_url.h"

#include <curl/curl.h>

#include <string.h>

#include <cctype>
#include <memory>

namespace {

constexpr const char* REDACTED = "***";
constexpr const char* UNPARSEABLE = "<unparseable URL>";
constexpr const char* UNSHOWN = "<URL not shown>";

struct CurlUrlDeleter {
  void operator()(CURLU* pUrl) const { curl_url_cleanup(pUrl); }
};
struct CurlTextDeleter {
  void operator()(char* pcText) const { curl_free(pcText); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlTextPtr = std::unique_ptr<char, CurlTextDeleter>;

CurlTextPtr getPart(CURLU* pUrl, CURLUPart enPart) {
  char* pcText = nullptr;
  if (curl_url_get(pUrl, enPart, &pcText, 0) != CURLUE_OK) return nullptr;
  return CurlTextPtr(pcText);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parameter names are compared decoded, so "p%77d" is caught like "pwd".
std::string decodeName(const std::string& strRaw) {
  std::string strName;
  for (size_t i = 0; i < strRaw.size(); ++i) {
    if (strRaw[i] == '+') {
      strName += ' ';
    } else if (strRaw[i] == '%' && i + 2 < strRaw.size() &&
               hexValue(strRaw[i + 1]) >= 0 && hexValue(strRaw[i + 2]) >= 0) {
      strName += static_cast<char>(hexValue(strRaw[i + 1]) * 16 + hexValue(strRaw[i + 2]));
      i += 2;
    } else {
      strName += strRaw[i];
    }
  }
  return strName;
}

// Rewrites "a=1&pwd=2;token=3" to "a=1&pwd=***;token=***".
std::string redactParameters(const std::string& strParams) {
  std::string strOut;
  size_t uStart = 0;
  while (uStart <= strParams.size()) {
    size_t uEnd = strParams.find_first_of("&;", uStart);
    if (uEnd == std::string::npos) uEnd = strParams.size();
    const std::string strPair = strParams.substr(uStart, uEnd - uStart);
    const size_t uEquals = strPair.find('=');
    if (uEquals != std::string::npos &&
        isSecretParameterName(decodeName(strPair.substr(0, uEquals)))) {
      strOut += strPair.substr(0, uEquals + 1);
      strOut += REDACTED;
    } else {
      strOut += strPair;
    }
    if (uEnd == strParams.size()) break;
    strOut += strParams[uEnd];
    uStart = uEnd + 1;
  }
  return strOut;
}

bool redactParameterPart(CURLU* pUrl, CURLUPart enPart) {
  CurlTextPtr pText = getPart(pUrl, enPart);
  if (!pText) return true;  // the URL has no such part
  const std::string strRedacted = redactParameters(pText.get());
  return curl_url_set(pUrl, enPart, strRedacted.c_str(), 0) == CURLUE_OK;
}

std::string redact(const std::string& strUrl) {
  CurlUrlPtr pUrl(curl_url());
  if (!pUrl) return UNPARSEABLE;
  // The same reading as the transfer: libcurl guesses http for a URL
  // without a scheme.
  if (curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return UNPARSEABLE;
  }
  if (getPart(pUrl.get(), CURLUPART_PASSWORD) &&
      curl_url_set(pUrl.get(), CURLUPART_PASSWORD, REDACTED, 0) != CURLUE_OK) {
    return UNPARSEABLE;
  }
  if (!redactParameterPart(pUrl.get(), CURLUPART_QUERY) ||
      !redactParameterPart(pUrl.get(), CURLUPART_FRAGMENT)) {
    return UNPARSEABLE;
  }
  CurlTextPtr pText = getPart(pUrl.get(), CURLUPART_URL);
  return pText ? std::string(pText.get()) : std::string(UNPARSEABLE);
}

}  // namespace

bool isSecretParameterName(const std::string& strName) {
  static const char* const s_apcSecretWords[] = {
      "pass", "pwd", "token", "key", "auth", "sig", "secret", "cred"};
  std::string strLower;
  for (char c : strName) strLower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* pcWord : s_apcSecretWords) {
    if (strLower.find(pcWord) != std::string::npos) return true;
  }
  return false;
}

CLoggableUrl::CLoggableUrl(const std::string& strUrl) noexcept {
  std::string strText;
  try {
    if (!strUrl.empty()) strText = redact(strUrl);
  } catch (...) {
    // Out of memory while logging: say so rather than risk the raw text.
    strText.clear();
    copyText(UNSHOWN);
    return;
  }
  copyText(strText.c_str());
}

void CLoggableUrl::copyText(const char* pcText) noexcept {
  size_t uLen = strlen(pcText);
  if (uLen >= sizeof(m_acText)) {
    // Cut long URLs and mark the cut; the secrets are already gone.
    uLen = sizeof(m_acText) - 4;
    memcpy(m_acText + uLen, "...", 4);
  } else {
    m_acText[uLen] = '\0';
  }
  memcpy(m_acText, pcText, uLen);
}
