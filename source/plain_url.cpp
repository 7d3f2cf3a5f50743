#include "plain_url.h"

#include <string.h>

#include <string>

#include "url_mask_rules.h"

namespace {

constexpr char REDACTED[] = "***";

// No library calls but memcpy (which setLocalAddr's copy of the URL has
// just used): after a host's pause each function is another cold page.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }

// Characters of a user name, a password, a path and a query that libcurl
// keeps as they are written: the unreserved ones and most delimiters.
ZQ_PAUSED_PATH bool isPlainLogin(char c) {
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',':
      return true;
    default:
      return isAlnum(c);
  }
}
ZQ_PAUSED_PATH bool isPlainRest(char c) {
  switch (c) {
    case ';': case '=': case ':': case '/': case '?':
      return true;
    default:
      return isPlainLogin(c);
  }
}

// The first c in [pcText, pcEnd), or nullptr.
ZQ_PAUSED_PATH const char* find(const char* pcText, const char* pcEnd, char c) {
  for (; pcText < pcEnd; ++pcText) {
    if (*pcText == c) return pcText;
  }
  return nullptr;
}

template <bool (*IS_PLAIN)(char)>
ZQ_PAUSED_PATH bool allPlain(const char* pcText, const char* pcEnd) {
  for (; pcText < pcEnd; ++pcText) {
    if (!IS_PLAIN(*pcText)) return false;
  }
  return true;
}

// A number of 1 to uMaxDigits digits without a leading 0 (but "0" itself
// when bZero), up to ulMax.
ZQ_PAUSED_PATH bool isPlainNumber(const char* pcText, const char* pcEnd, size_t uMaxDigits, unsigned long ulMax,
                   bool bZero) {
  const size_t uDigits = static_cast<size_t>(pcEnd - pcText);
  if (uDigits == 0 || uDigits > uMaxDigits || (pcText[0] == '0' && !(bZero && uDigits == 1))) {
    return false;
  }
  unsigned long ulValue = 0;
  for (const char* pc = pcText; pc < pcEnd; ++pc) {
    if (!isDigit(*pc)) return false;
    ulValue = ulValue * 10 + static_cast<unsigned long>(*pc - '0');
  }
  return ulValue <= ulMax && (bZero || ulValue > 0);
}

// Lower-case labels of letters, digits and "-" that all begin with a letter
// (one that begins with a digit may be part of an address that libcurl
// rewrites: "127.1", "0x7f.1"), or a dotted quad of numbers up to 255.
ZQ_PAUSED_PATH bool isPlainHost(const char* pcHost, const char* pcEnd) {
  const size_t uLength = static_cast<size_t>(pcEnd - pcHost);
  if (uLength == 0 || uLength > 253) return false;
  bool bNames = true;
  bool bQuad = true;
  size_t uLabels = 0;
  for (const char* pcLabel = pcHost; pcLabel <= pcEnd; ++uLabels) {
    const char* pcDot = find(pcLabel, pcEnd, '.');
    const char* pcLabelEnd = pcDot == nullptr ? pcEnd : pcDot;
    const size_t uLabel = static_cast<size_t>(pcLabelEnd - pcLabel);
    if (uLabel == 0 || uLabel > 63) return false;
    for (const char* pc = pcLabel; pc < pcLabelEnd; ++pc) {
      if (!isLower(*pc) && !isDigit(*pc) && *pc != '-') return false;
    }
    bNames = bNames && isLower(pcLabel[0]);
    bQuad = bQuad && isPlainNumber(pcLabel, pcLabelEnd, 3, 255, true);
    pcLabel = pcLabelEnd + 1;
  }
  return bNames || (bQuad && uLabels == 4);
}

// Text written into a fixed buffer; full once something did not fit.
class CTextOut {
 public:
  CTextOut(char* pcOut, size_t uCapacity) : m_pcOut(pcOut), m_uCapacity(uCapacity) {}
  void put(const char* pcText, size_t uLength) {
    if (m_bFull || uLength > m_uCapacity - m_uLength) {
      m_bFull = true;
      return;
    }
    memcpy(m_pcOut + m_uLength, pcText, uLength);
    m_uLength += uLength;
  }
  void put(const char* pcText, const char* pcEnd) { put(pcText, static_cast<size_t>(pcEnd - pcText)); }
  void put(char c) { put(&c, 1); }
  void putRedacted() { put(REDACTED, sizeof(REDACTED) - 1); }
  size_t length() const { return m_uLength; }
  bool full() const { return m_bFull; }
  // Back to the first uLength characters, room again.
  void cut(size_t uLength) {
    m_uLength = uLength;
    m_bFull = false;
  }

 private:
  char* m_pcOut;
  size_t m_uCapacity;
  size_t m_uLength = 0;
  bool m_bFull = false;
};

// loggable_url.cpp's maskItems for plain text: a name holds no escape, and
// decoding its "+" makes no harmless name out of one that was not.
// Items end at either separator.
ZQ_PAUSED_PATH void putItems(CTextOut& oOut, const char* pcItems, const char* pcEnd, char cSeparator,
              char cOtherSeparator) {
  for (const char* pcItem = pcItems;;) {
    const char* pcItemEnd = pcItem;
    while (pcItemEnd < pcEnd && *pcItemEnd != cSeparator && *pcItemEnd != cOtherSeparator) {
      ++pcItemEnd;
    }
    const char* pcEquals = find(pcItem, pcItemEnd, '=');
    const char* pcNameEnd = pcEquals == nullptr ? pcItemEnd : pcEquals;
    const size_t uName = static_cast<size_t>(pcNameEnd - pcItem);
    const bool bHarmless =
        isHarmlessName(pcItem, uName) &&
        (pcEquals == nullptr ||
         looksLikePlainValue(pcEquals + 1, static_cast<size_t>(pcItemEnd - pcEquals - 1)));
    if (pcItem == pcItemEnd || bHarmless) {
      oOut.put(pcItem, pcItemEnd);
    } else if (pcEquals == nullptr || !looksLikeName(pcItem, uName)) {
      oOut.putRedacted();
    } else {
      oOut.put(pcItem, pcEquals + 1);
      // An empty value has nothing to hide.
      if (pcEquals + 1 != pcItemEnd) oOut.putRedacted();
    }
    if (pcItemEnd == pcEnd) return;
    oOut.put(*pcItemEnd);
    pcItem = pcItemEnd + 1;
  }
}

// maskPath: each segment keeps its text up to the first ";".
ZQ_PAUSED_PATH void putPath(CTextOut& oOut, const char* pcPath, const char* pcEnd) {
  for (const char* pcSegment = pcPath;;) {
    const char* pcSlash = find(pcSegment, pcEnd, '/');
    const char* pcSegmentEnd = pcSlash == nullptr ? pcEnd : pcSlash;
    const char* pcParams = find(pcSegment, pcSegmentEnd, ';');
    if (pcParams == nullptr) {
      oOut.put(pcSegment, pcSegmentEnd);
    } else {
      oOut.put(pcSegment, pcParams + 1);
      putItems(oOut, pcParams + 1, pcSegmentEnd, ';', ';');
    }
    if (pcSegmentEnd == pcEnd) return;
    oOut.put('/');
    pcSegment = pcSegmentEnd + 1;
  }
}

template <size_t N>
bool startsWith(const char* pcText, size_t uLength, const char (&acPrefix)[N]) {
  if (uLength < N) return false;  // the prefix and at least one more
  for (size_t i = 0; i + 1 < N; ++i) {
    if (pcText[i] != acPrefix[i]) return false;
  }
  return true;
}

ZQ_PAUSED_PATH bool hasDotSegment(const char* pcPath, const char* pcEnd) {
  for (const char* pcSegment = pcPath; pcSegment < pcEnd;) {
    const char* pcNext = pcSegment + 1;  // past the "/"
    while (pcNext < pcEnd && *pcNext != '/') ++pcNext;
    const size_t uLength = static_cast<size_t>(pcNext - pcSegment - 1);
    if ((uLength == 1 || uLength == 2) && pcSegment[1] == '.' && pcSegment[uLength] == '.') {
      return true;
    }
    pcSegment = pcNext;
  }
  return false;
}

// Where the parts of a plain URL are.
struct tagPlainParts {
  const char* pcAuthority;   // past "scheme://"
  const char* pcLoginEnd;    // its "@", or nullptr
  const char* pcPasswordAt;  // past the user's ":", or nullptr
  const char* pcHost;
  const char* pcPort;        // its ":", or nullptr
  const char* pcRest;        // the path, or the query's "?", or the end
  const char* pcPathEnd;
  const char* pcQuery;       // its "?", or nullptr
  const char* pcEnd;
};

ZQ_PAUSED_PATH bool readPlainParts(const char* pcUrl, size_t uLength, tagPlainParts* pstParts) {
  tagPlainParts& p = *pstParts;
  p.pcEnd = pcUrl + uLength;
  if (startsWith(pcUrl, uLength, "http://")) {
    p.pcAuthority = pcUrl + 7;
  } else if (startsWith(pcUrl, uLength, "https://")) {
    p.pcAuthority = pcUrl + 8;
  } else {
    return false;
  }
  p.pcRest = p.pcAuthority;
  while (p.pcRest < p.pcEnd && *p.pcRest != '/' && *p.pcRest != '?') ++p.pcRest;
  p.pcQuery = find(p.pcRest, p.pcEnd, '?');
  p.pcPathEnd = p.pcQuery == nullptr ? p.pcEnd : p.pcQuery;
  if (!allPlain<isPlainRest>(p.pcRest, p.pcEnd) || hasDotSegment(p.pcRest, p.pcPathEnd)) {
    return false;
  }
  // The login, if any, ends at the one "@".
  p.pcHost = p.pcAuthority;
  p.pcLoginEnd = find(p.pcAuthority, p.pcRest, '@');
  p.pcPasswordAt = nullptr;
  if (p.pcLoginEnd != nullptr) {
    const char* pcColon = find(p.pcAuthority, p.pcLoginEnd, ':');
    const char* pcUserEnd = pcColon == nullptr ? p.pcLoginEnd : pcColon;
    if (pcUserEnd == p.pcAuthority || !allPlain<isPlainLogin>(p.pcAuthority, pcUserEnd)) {
      return false;
    }
    if (pcColon != nullptr) {
      p.pcPasswordAt = pcColon + 1;
      if (p.pcPasswordAt == p.pcLoginEnd || !allPlain<isPlainLogin>(p.pcPasswordAt, p.pcLoginEnd)) {
        return false;
      }
    }
    p.pcHost = p.pcLoginEnd + 1;
  }
  p.pcPort = find(p.pcHost, p.pcRest, ':');
  return isPlainHost(p.pcHost, p.pcPort == nullptr ? p.pcRest : p.pcPort) &&
         (p.pcPort == nullptr || isPlainNumber(p.pcPort + 1, p.pcRest, 5, 65535, false));
}

}  // namespace

ZQ_PAUSED_PATH PlainUrl maskPlainUrl(const char* pcUrl, size_t uLength, char* pcOut,
                                     size_t uOutSize) {
  tagPlainParts stParts;
  if (!readPlainParts(pcUrl, uLength, &stParts)) return PlainUrl::kNotPlain;
  const char* const pcAuthority = stParts.pcAuthority;
  const char* const pcLoginEnd = stParts.pcLoginEnd;
  const char* const pcPasswordAt = stParts.pcPasswordAt;
  const char* const pcHost = stParts.pcHost;
  const char* const pcRest = stParts.pcRest;
  const char* const pcPathEnd = stParts.pcPathEnd;
  const char* const pcQuery = stParts.pcQuery;
  const char* const pcEnd = stParts.pcEnd;
  CTextOut oOut(pcOut, uOutSize - 1);
  oOut.put(pcUrl, pcAuthority);
  if (pcPasswordAt != nullptr) {
    oOut.put(pcAuthority, pcPasswordAt);  // "user:"
    oOut.putRedacted();
    oOut.put('@');
  } else if (pcLoginEnd != nullptr) {
    oOut.putRedacted();
    oOut.put('@');
  }
  oOut.put(pcHost, pcRest);
  const size_t uAuthority = oOut.length();
  if (pcRest == pcPathEnd) {
    oOut.put('/');
  } else {
    putPath(oOut, pcRest, pcPathEnd);
  }
  // An empty query is no query.
  if (pcQuery != nullptr && pcQuery + 1 < pcEnd) {
    oOut.put('?');
    putItems(oOut, pcQuery + 1, pcEnd, '&', ';');
  }
  // Too long for a line: the authority and a mark of the cut.
  if (oOut.full()) {
    oOut.cut(uAuthority);
    oOut.put("/...", 4);
    if (oOut.full()) return PlainUrl::kNotShown;
  }
  pcOut[oOut.length()] = '\0';
  return PlainUrl::kShown;
}

bool plainUrlOrigin(const std::string& strUrl, std::string* pstrOrigin) {
  tagPlainParts stParts;
  if (!readPlainParts(strUrl.data(), strUrl.size(), &stParts)) return false;
  const char* const pcUrl = strUrl.data();
  const bool bHttps = stParts.pcAuthority - pcUrl == 8;
  const char* const pcHostEnd = stParts.pcPort == nullptr ? stParts.pcRest : stParts.pcPort;
  std::string strOrigin(bHttps ? "https|" : "http|");
  strOrigin.append(stParts.pcHost, static_cast<size_t>(pcHostEnd - stParts.pcHost));
  strOrigin += "||";
  if (stParts.pcPort == nullptr) {
    strOrigin += bHttps ? "443" : "80";
  } else {
    strOrigin.append(stParts.pcPort + 1, static_cast<size_t>(stParts.pcRest - stParts.pcPort - 1));
  }
  strOrigin += '|';
  pstrOrigin->swap(strOrigin);
  return true;
}
