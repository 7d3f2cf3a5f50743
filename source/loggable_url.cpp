#include "loggable_url.h"

#include "plain_url.h"
#include "url_mask_rules.h"

#include <curl/curl.h>

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>

const char* const URL_NOT_SHOWN = "<URL not shown>";

namespace {

constexpr const char* REDACTED = "***";

struct CurlUrlDeleter {
  void operator()(CURLU* pUrl) const { curl_url_cleanup(pUrl); }
};
struct CurlTextDeleter {
  void operator()(char* pcText) const { curl_free(pcText); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlTextPtr = std::unique_ptr<char, CurlTextDeleter>;

// A part as libcurl holds it (still percent-encoded); bPresent false when
// the URL has no such part.
struct tagPart {
  bool bPresent = false;
  std::string strText;
};

tagPart getPart(CURLU* pUrl, CURLUPart enPart) {
  char* pcText = nullptr;
  tagPart stPart;
  if (curl_url_get(pUrl, enPart, &pcText, 0) != CURLUE_OK) return stPart;
  CurlTextPtr pText(pcText);
  stPart.bPresent = true;
  stPart.strText = pcText != nullptr ? pcText : "";
  return stPart;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Names are compared as a server reads them: "ch%61nnel" is "channel".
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

bool looksLikeNameText(const std::string& strName) {
  return looksLikeName(strName.data(), strName.size());
}

bool looksLikePlainValueText(const std::string& strValue) {
  return looksLikePlainValue(strValue.data(), strValue.size());
}

// "a=1&pwd=2;channel=3&x" becomes "a=***&pwd=***;channel=3&***".
std::string maskItems(const std::string& strItems, const char* pcSeparators) {
  std::string strOut;
  size_t uStart = 0;
  for (;;) {
    size_t uEnd = strItems.find_first_of(pcSeparators, uStart);
    if (uEnd == std::string::npos) uEnd = strItems.size();
    const std::string strItem = strItems.substr(uStart, uEnd - uStart);
    const size_t uEquals = strItem.find('=');
    const std::string strName = strItem.substr(0, uEquals);
    const bool bHarmless = isHarmlessParameterName(decodeName(strName)) &&
                           (uEquals == std::string::npos ||
                            looksLikePlainValueText(strItem.substr(uEquals + 1)));
    if (strItem.empty() || bHarmless) {
      strOut += strItem;
    } else if (uEquals == std::string::npos || !looksLikeNameText(strName)) {
      strOut += REDACTED;
    } else {
      strOut += strName;
      // An empty value has nothing to hide.
      strOut += uEquals + 1 == strItem.size() ? "=" : "=***";
    }
    if (uEnd == strItems.size()) break;
    strOut += strItems[uEnd];
    uStart = uEnd + 1;
  }
  return strOut;
}

// Each segment keeps its text up to the first ";"; what follows is path
// parameters.
std::string maskPath(const std::string& strPath) {
  std::string strOut;
  size_t uStart = 0;
  for (;;) {
    size_t uEnd = strPath.find('/', uStart);
    if (uEnd == std::string::npos) uEnd = strPath.size();
    const std::string strSegment = strPath.substr(uStart, uEnd - uStart);
    const size_t uParams = strSegment.find(';');
    if (uParams == std::string::npos) {
      strOut += strSegment;
    } else {
      strOut += strSegment.substr(0, uParams + 1);
      strOut += maskItems(strSegment.substr(uParams + 1), ";");
    }
    if (uEnd == strPath.size()) break;
    strOut += '/';
    uStart = uEnd + 1;
  }
  return strOut;
}

// Whether the host and port as the text writes them (after "://", or from
// the start, up to the first "/", "?" or "#", past the last "@") hold a
// "%" outside "[...]".
bool writtenHostHasEscape(const std::string& strUrl) {
  const size_t uScheme = strUrl.find("://");
  const size_t uStart = uScheme == std::string::npos ? 0 : uScheme + 3;
  size_t uEnd = strUrl.find_first_of("/?#", uStart);
  if (uEnd == std::string::npos) uEnd = strUrl.size();
  size_t uHost = strUrl.rfind('@', uEnd == 0 ? 0 : uEnd - 1);
  uHost = (uHost == std::string::npos || uHost < uStart) ? uStart : uHost + 1;
  bool bInBrackets = false;
  for (size_t i = uHost; i < uEnd; ++i) {
    if (strUrl[i] == '[') bInBrackets = true;
    if (strUrl[i] == ']') bInBrackets = false;
    if (strUrl[i] == '%' && !bInBrackets) return true;
  }
  return false;
}

// The parts of the URL as libcurl reads it, masked.
struct tagShownUrl {
  std::string strAuthority;  // "scheme://login@host:port"
  std::string strRest;       // path, query and fragment
};

bool readUrl(const std::string& strUrl, tagShownUrl* pstShown) {
  CurlUrlPtr pUrl(curl_url());
  if (!pUrl) return false;
  // The same reading as the transfer: libcurl guesses http for a URL
  // without a scheme.
  if (curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  const tagPart stUser = getPart(pUrl.get(), CURLUPART_USER);
  const tagPart stPassword = getPart(pUrl.get(), CURLUPART_PASSWORD);
  const tagPart stOptions = getPart(pUrl.get(), CURLUPART_OPTIONS);
  const bool bLogin = stUser.bPresent || stPassword.bPresent || stOptions.bPresent;
  // A user part that holds ";" or "=" ("x://;token=@b", also with a
  // password: "cam://;token=:f@b") reads to a person as a parameter whose
  // value runs on into what libcurl takes for the host. Login options that
  // libcurl itself splits off (imap's ";AUTH=") are shown masked beside a
  // password.
  if (stUser.strText.find_first_of(";=") != std::string::npos ||
      (!stPassword.bPresent && stOptions.bPresent)) {
    return false;
  }
  // One "@" may end the user part; any other means a person may read the
  // text otherwise than libcurl does, for example with a password that
  // libcurl takes for a host and port, a path or a fragment.
  const size_t uAts = static_cast<size_t>(std::count(strUrl.begin(), strUrl.end(), '@'));
  if (uAts > (bLogin ? 1u : 0u)) return false;

  const tagPart stScheme = getPart(pUrl.get(), CURLUPART_SCHEME);
  const tagPart stHost = getPart(pUrl.get(), CURLUPART_HOST);
  // file:///path has no host.
  if (!stScheme.bPresent) return false;
  const std::string& strScheme = stScheme.strText;
  // A scheme begins with a letter. libcurl also takes "127.0.0.1://;a=@b",
  // where a person sees a host and a value but libcurl a scheme, a login
  // and the host "b".
  if (strScheme.empty() || !std::isalpha(static_cast<unsigned char>(strScheme[0]))) return false;
  // A scheme the text names must be followed by exactly "//" (file:///
  // has no host): libcurl also takes "cam:/a;auth=@b/" and "http:///b",
  // where a person sees a path but libcurl a user part and a host.
  if (strUrl.size() > strScheme.size() && strUrl[strScheme.size()] == ':' &&
      strncasecmp(strUrl.c_str(), strScheme.c_str(), strScheme.size()) == 0 &&
      (strUrl.compare(strScheme.size() + 1, 2, "//") != 0 ||
       (strScheme != "file" && strUrl.size() > strScheme.size() + 3 &&
        strUrl[strScheme.size() + 3] == '/'))) {
    return false;
  }
  std::string strAuthority = stScheme.strText + "://";
  if (stPassword.bPresent) {
    strAuthority += stUser.strText;
    if (stOptions.bPresent) strAuthority += std::string(";") + REDACTED;
    strAuthority += std::string(":") + REDACTED + "@";
  } else if (bLogin) {
    strAuthority += std::string(REDACTED) + "@";
  }
  std::string strHost = stHost.strText;
  // libcurl decodes escapes in a host name once: "%e%32" is read as "%e2",
  // and "77%7F" as a host with a control character, which neither say
  // what the text says nor read back the same.
  for (char c : strHost) {
    const unsigned char uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || uc == 0x7F || c == '%') return false;
  }
  // Nor may the host as written hold an escape outside the brackets of an
  // IPv6 address (whose zone is written "%25"): libcurl has decoded it
  // ("7F%5AQX" is read as "7FZQX"), so the text shown would hold what the
  // text hid, for example a value that a person reads as a parameter's.
  if (writtenHostHasEscape(strUrl)) return false;
  const tagPart stZone = getPart(pUrl.get(), CURLUPART_ZONEID);
  if (stZone.bPresent && !strHost.empty() && strHost.back() == ']') {
    strHost.insert(strHost.size() - 1, "%25" + stZone.strText);
  }
  strAuthority += strHost;
  const tagPart stPort = getPart(pUrl.get(), CURLUPART_PORT);
  if (stPort.bPresent) strAuthority += ":" + stPort.strText;

  std::string strRest = maskPath(getPart(pUrl.get(), CURLUPART_PATH).strText);
  const tagPart stQuery = getPart(pUrl.get(), CURLUPART_QUERY);
  if (!stQuery.strText.empty()) strRest += "?" + maskItems(stQuery.strText, "&;");
  const tagPart stFragment = getPart(pUrl.get(), CURLUPART_FRAGMENT);
  // The fragment never goes to the camera, and it is where the rest of a
  // value with an unencoded "#" ends up ("?pwd=ab#cd=ef" gives the fragment
  // "cd=ef"): none of it is shown, not even names.
  if (!stFragment.strText.empty()) strRest += std::string("#") + REDACTED;
  pstShown->strAuthority = strAuthority;
  pstShown->strRest = strRest;
  return true;
}

}  // namespace

// Only ASCII letters and digits count, whatever the host's locale: the
// C locale's reading, the same in every process. No library call: after a
// host's pause each one is another cold page (plain_url.h).
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Other text before an "=" is more likely the rest of a value with a
// separator in it ("?pwd=ab;cd?q=1" has the item "cd?q=1"): such an item
// is hidden whole.
bool looksLikeName(const char* pcName, size_t uLength) {
  for (size_t i = 0; i < uLength; ++i) {
    const char c = pcName[i];
    if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.' && c != '[' && c != ']' &&
        c != '%' && c != '\0') {
      return false;
    }
  }
  return true;
}

// A value of a harmless name is shown only when it is a plain word or
// number: anything else may hold the rest of the URL
// ("channel=1(/?api_key=k").
bool looksLikePlainValue(const char* pcValue, size_t uLength) {
  for (size_t i = 0; i < uLength; ++i) {
    const char c = pcValue[i];
    if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.' && c != ',' && c != ':' &&
        c != '+' && c != '\0') {
      return false;
    }
  }
  return true;
}

bool isHarmlessName(const char* pcName, size_t uLength) {
  // Names whose values say how a camera renders the picture. Anything else
  // may be a credential under a name nobody foresaw.
  // One block of text, names ending in NUL, the list in an empty name:
  // no table of pointers on a page of its own.
  static const char s_acHarmless[] =
      "channel\0chn\0ch\0stream\0subtype\0resolution\0res\0width\0height\0size\0quality\0"
      "compression\0format\0fps\0rotate\0rotation\0camera\0cam\0cmd\0action\0type\0";
  for (const char* pcHarmless = s_acHarmless; *pcHarmless != '\0';) {
    size_t i = 0;
    for (; i < uLength && pcHarmless[i] != '\0'; ++i) {
      const char c = pcName[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != pcHarmless[i]) break;
    }
    if (i == uLength && pcHarmless[i] == '\0') return true;
    while (*pcHarmless != '\0') ++pcHarmless;
    ++pcHarmless;
  }
  return false;
}

bool isHarmlessParameterName(const std::string& strName) {
  return isHarmlessName(strName.data(), strName.size());
}

namespace {

// The masked text, or "" when there is none to show.
std::string maskOnce(const std::string& strUrl) {
  tagShownUrl stShown;
  if (!readUrl(strUrl, &stShown)) return "";
  std::string strText = stShown.strAuthority + stShown.strRest;
  // Too long for a line: the authority and a mark of the cut, which reads
  // back as the same text.
  if (strText.size() >= CLoggableUrl::TEXT_SIZE) strText = stShown.strAuthority + "/...";
  return strText.size() < CLoggableUrl::TEXT_SIZE ? strText : "";
}

// The text shown as libcurl reads the URL, or "" for none.
std::string maskUrl(const std::string& strUrl) {
  // libcurl tidies some parts only on a second reading (a host "%30"
  // decodes to "0", which reads again as "0.0.0.0"). The text shown is
  // the one that reads back as itself; the secrets went with the first
  // pass.
  std::string strText = maskOnce(strUrl);
  for (int iPass = 0; iPass < 3 && !strText.empty(); ++iPass) {
    const std::string strAgain = maskOnce(strText);
    if (strAgain == strText) return strText;
    strText = strAgain;
  }
  return "";
}

}  // namespace

CLoggableUrl::CLoggableUrl(const std::string& strUrl) noexcept : m_acText{}, m_bShown(true) {
  assign(strUrl);
}

CLoggableUrl::CLoggableUrl() noexcept : m_acText{}, m_bShown(true) {}

ZQ_PAUSED_PATH void CLoggableUrl::assign(const std::string& strUrl) noexcept {
  m_acText[0] = '\0';
  m_bShown = true;
  if (strUrl.empty()) return;
  // Plain text needs neither libcurl nor an allocation; masked, it is
  // plain again and so reads back as itself.
  switch (maskPlainUrl(strUrl.data(), strUrl.size(), m_acText, TEXT_SIZE)) {
    case PlainUrl::kShown:
      return;
    case PlainUrl::kNotShown:
      m_bShown = false;
      copyText(URL_NOT_SHOWN);
      return;
    case PlainUrl::kNotPlain:
      break;
  }
  try {
    const std::string strText = maskUrl(strUrl);
    if (!strText.empty()) {
      copyText(strText);
      return;
    }
  } catch (...) {
    // Out of memory while logging: say nothing rather than risk the raw text.
  }
  m_bShown = false;
  copyText(URL_NOT_SHOWN);
}

void CLoggableUrl::copyText(const std::string& strText) noexcept {
  const size_t uLen = std::min(strText.size(), TEXT_SIZE - 1);
  memcpy(m_acText, strText.data(), uLen);
  m_acText[uLen] = '\0';
}

ZQ_PAUSED_PATH void CRememberedUrlText::CText::makeText(const std::string& strUrl) noexcept {
  if (m_pKept != nullptr && strUrl.size() <= URL_KEPT) {
    CRememberedUrlText& oKept = *m_pKept;
    memcpy(oKept.m_acUrl, strUrl.data(), strUrl.size());
    oKept.m_uUrlLength = strUrl.size();
    oKept.m_oText.assign(strUrl);
    m_pText = &oKept.m_oText;
    return;
  }
  m_oOwn.emplace(strUrl);
  m_pText = &*m_oOwn;
}

std::string maskUrlAsLibcurlReadsIt(const std::string& strUrl) {
  if (strUrl.empty()) return "";
  const std::string strText = maskUrl(strUrl);
  return strText.empty() ? URL_NOT_SHOWN : strText;
}
