#include "url_mask_rules.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

const char* const URL_NOT_SHOWN = "<URL not shown>";

namespace {

constexpr const char* REDACTED = "***";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only ASCII letters and digits count, whatever the host's locale.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Names are compared as a server reads them: "ch%61nnel" is "channel",
// "ch+annel" is "ch annel".
std::string decodeName(const std::string& strRaw) {
  std::string strName = percentDecoded(strRaw);
  std::replace(strName.begin(), strName.end(), '+', ' ');
  return strName;
}

// Rule 2: a name as names are written.
bool looksLikeName(const std::string& strName) {
  for (char c : strName) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.' && c != '[' && c != ']' &&
        c != '%') {
      return false;
    }
  }
  return true;
}

// Rule 2: a plain word or number. Anything else may hold the rest of the
// URL ("channel=1(/?api_key=k") or a login ("cmd=login:admin:pw").
bool looksLikePlainValue(const std::string& strValue) {
  for (char c : strValue) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// The length of the delimiter at uAt, written or escaped, when it is one
// of pcDelimiters; 0 otherwise.
size_t delimiterAt(const std::string& strText, size_t uAt, const char* pcDelimiters) {
  const char c = strText[uAt];
  if (c != '%') return c != '\0' && strchr(pcDelimiters, c) != nullptr ? 1 : 0;
  if (uAt + 2 >= strText.size()) return 0;
  const int iHigh = hexValue(strText[uAt + 1]);
  const int iLow = hexValue(strText[uAt + 2]);
  if (iHigh < 0 || iLow < 0) return 0;
  const char cDecoded = static_cast<char>(iHigh * 16 + iLow);
  return cDecoded != '\0' && strchr(pcDelimiters, cDecoded) != nullptr ? 3 : 0;
}

// The first delimiter of pcDelimiters at or after uFrom: its place, and its
// length in *puLength (0 when there is none and the place is the end).
size_t findDelimiter(const std::string& strText, size_t uFrom, const char* pcDelimiters,
                     size_t* puLength) {
  for (size_t i = uFrom; i < strText.size(); ++i) {
    const size_t uLength = delimiterAt(strText, i, pcDelimiters);
    if (uLength != 0) {
      *puLength = uLength;
      return i;
    }
  }
  *puLength = 0;
  return strText.size();
}

// Rule 2 on items split at "&" and ";": "a=1&pwd=2;channel=3&x" becomes
// "a=***&pwd=***;channel=3&***".
std::string maskItems(const std::string& strItems) {
  std::string strOut;
  for (size_t uStart = 0;;) {
    size_t uSeparator = 0;
    const size_t uEnd = findDelimiter(strItems, uStart, "&;", &uSeparator);
    const std::string strItem = strItems.substr(uStart, uEnd - uStart);
    size_t uEqualsLength = 0;
    const size_t uEquals = findDelimiter(strItem, 0, "=", &uEqualsLength);
    const bool bValue = uEqualsLength != 0;
    const std::string strName = strItem.substr(0, uEquals);
    const std::string strValue = bValue ? strItem.substr(uEquals + uEqualsLength) : "";
    const bool bHarmless = isHarmlessParameterName(decodeName(strName));
    if (strItem.empty() || (bHarmless && looksLikePlainValue(strValue))) {
      strOut += strItem;
    } else if (!bValue || strValue.empty() || !looksLikeName(strName)) {
      strOut += REDACTED;
    } else {
      strOut += strItem.substr(0, uEquals + uEqualsLength);
      strOut += REDACTED;
    }
    if (uSeparator == 0) return strOut;
    strOut += strItems.substr(uEnd, uSeparator);
    uStart = uEnd + uSeparator;
  }
}

// Rule 2 on a path: each segment keeps its text up to its first ";" (or
// "%3F"), unless that text holds "=" (or "%3D"); what follows is its
// parameters.
std::string maskPath(const std::string& strPath) {
  std::string strOut;
  size_t uStart = 0;
  for (;;) {
    size_t uEnd = strPath.find('/', uStart);
    if (uEnd == std::string::npos) uEnd = strPath.size();
    const std::string strSegment = strPath.substr(uStart, uEnd - uStart);
    size_t uLength = 0;
    const size_t uParams = findDelimiter(strSegment, 0, ";?", &uLength);
    // A segment that holds "=" before its parameters is items itself
    // ("user=admin&password=pw&channel=1"), as a camera that reads its path
    // as a query takes it.
    const std::string strHead = strSegment.substr(0, uParams);
    size_t uEquals = 0;
    findDelimiter(strHead, 0, "=", &uEquals);
    strOut += uEquals != 0 ? maskItems(strHead) : strHead;
    if (uLength != 0) {
      strOut += strSegment.substr(uParams, uLength);
      strOut += maskItems(strSegment.substr(uParams + uLength));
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

// Rule 4's checks of the text against libcurl's reading of it.
bool readsOneWay(const std::string& strUrl, const tagReadUrlParts& p) {
  const bool bLogin = p.bHasUser || p.bHasPassword || p.bHasOptions;
  // A user part that holds ";" or "=" ("x://;token=@b", also with a
  // password: "cam://;token=:f@b") reads to a person as a parameter whose
  // value runs on into what libcurl takes for the host. Login options that
  // libcurl itself splits off (imap's ";AUTH=") are shown masked beside a
  // password.
  if (p.strUser.find_first_of(";=") != std::string::npos || (!p.bHasPassword && p.bHasOptions)) {
    return false;
  }
  // One "@" may end the user part; any other means a person may read the
  // text otherwise than libcurl does, for example with a password that
  // libcurl takes for a host and port, a path or a fragment.
  const size_t uAts = static_cast<size_t>(std::count(strUrl.begin(), strUrl.end(), '@'));
  if (uAts > (bLogin ? 1u : 0u)) return false;
  const std::string& strScheme = p.strScheme;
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
  // libcurl decodes escapes in a host name once: "%e%32" is read as "%e2",
  // and "77%7F" as a host with a control character, which neither say
  // what the text says nor read back the same.
  for (char c : p.strHost) {
    const unsigned char uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || uc == 0x7F || c == '%') return false;
  }
  // Nor may the host as written hold an escape outside the brackets of an
  // IPv6 address (whose zone is written "%25"): libcurl has decoded it
  // ("7F%5AQX" is read as "7FZQX"), so the text shown would hold what the
  // text hid, for example a value that a person reads as a parameter's.
  return !writtenHostHasEscape(strUrl);
}

}  // namespace

std::string percentDecoded(const std::string& strText) {
  std::string strOut;
  strOut.reserve(strText.size());
  for (size_t i = 0; i < strText.size(); ++i) {
    if (strText[i] == '%' && i + 2 < strText.size() &&
        hexValue(strText[i + 1]) >= 0 && hexValue(strText[i + 2]) >= 0) {
      strOut += static_cast<char>(hexValue(strText[i + 1]) * 16 + hexValue(strText[i + 2]));
      i += 2;
    } else {
      strOut += strText[i];
    }
  }
  return strOut;
}

bool isHarmlessParameterName(const std::string& strName) {
  // Names whose values say how a camera renders the picture. Anything else
  // may be a credential under a name nobody foresaw.
  static const char* const s_apcHarmless[] = {
      "channel", "chn",    "ch",          "stream", "subtype", "resolution", "res",
      "width",   "height", "size",        "quality", "compression", "format", "fps",
      "rotate",  "rotation", "camera",    "cam",    "cmd",     "action",     "type"};
  // Compared in ASCII, whatever the host's locale.
  for (const char* pcHarmless : s_apcHarmless) {
    size_t i = 0;
    for (; i < strName.size() && pcHarmless[i] != '\0'; ++i) {
      const char c = strName[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != pcHarmless[i]) break;
    }
    if (i == strName.size() && pcHarmless[i] == '\0') return true;
  }
  return false;
}

std::string maskUrlParts(const std::string& strWritten, const tagReadUrlParts& p) {
  if (!readsOneWay(strWritten, p)) return "";
  // Rule 1.
  std::string strAuthority = p.strScheme + "://";
  if (p.bHasPassword && !p.strPassword.empty()) {
    strAuthority += p.strUser;
    if (p.bHasOptions) strAuthority += std::string(";") + REDACTED;
    strAuthority += std::string(":") + REDACTED + "@";
  } else if (p.bHasUser || p.bHasPassword || p.bHasOptions) {
    strAuthority += std::string(REDACTED) + "@";
  }
  std::string strHost = p.strHost;
  if (p.bHasZone && !strHost.empty() && strHost.back() == ']') {
    strHost.insert(strHost.size() - 1, "%25" + p.strZone);
  }
  strAuthority += strHost;
  if (p.bHasPort) strAuthority += ":" + p.strPort;
  // Rules 2 and 3.
  std::string strRest = maskPath(p.strPath);
  if (!p.strQuery.empty()) strRest += "?" + maskItems(p.strQuery);
  if (!p.strFragment.empty()) strRest += std::string("#") + REDACTED;
  // Rule 5's cut: the authority and a mark of the cut, which reads back as
  // the same text.
  std::string strText = strAuthority + strRest;
  if (strText.size() >= URL_TEXT_SIZE) strText = strAuthority + "/...";
  return strText.size() < URL_TEXT_SIZE ? strText : "";
}
