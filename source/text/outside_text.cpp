#include "outside_text.h"

#include <stdio.h>
#include <string.h>

#include "url_reading.h"

namespace {

// Words end at white space and control bytes: libcurl takes no URL with
// those in it, so no URL it used is cut apart.
bool endsWord(unsigned char uc) { return uc <= 0x20 || uc == 0x7F; }

// Quotes and brackets around a URL in a sentence ("for 'http://...'",
// "(http://...)."): kept as they are, outside the masked part.
bool isLeadingMark(char c) { return c != '\0' && strchr("'\"<(`", c) != nullptr; }
bool isTrailingMark(char c) { return c != '\0' && strchr("'\"<>)`,;.", c) != nullptr; }

bool isShownByte(unsigned char uc) {
  return uc >= 0x20 && uc < 0x7F && uc != '"' && uc != '\\';
}

// libcurl reads "http://cam" as "http://cam/": the word keeps its own end.
std::string withEndOf(const std::string& strWord, std::string strShown) {
  if (!strShown.empty() && strShown.back() == '/' && (strWord.empty() || strWord.back() != '/')) {
    strShown.pop_back();
  }
  return strShown;
}

// A word masked as a camera URL if it may hold one or a login.
std::string maskWord(const std::string& strWord) {
  if (strWord.find("://") != std::string::npos) {
    return withEndOf(strWord, CUrlReading(strWord).getText());
  }
  if (!mayHoldUrlOrLogin(strWord)) return strWord;
  // "user:password@host" or "cam/a?pwd=x" without a scheme: read as
  // libcurl reads a URL without one, and shown without the scheme it did
  // not have.
  static const std::string s_strScheme = "http://";
  const CUrlReading oUrl(s_strScheme + strWord);
  const std::string strShown = oUrl.getText();
  if (!oUrl.isShown() || strShown.compare(0, s_strScheme.size(), s_strScheme) != 0) {
    return URL_NOT_SHOWN;
  }
  return withEndOf(strWord, strShown.substr(s_strScheme.size()));
}

}  // namespace

bool mayHoldUrlOrLogin(const std::string& strText) {
  const auto holds = [&strText](const char* pcPart) {
    return strText.find(pcPart) != std::string::npos;
  };
  // An escaped "=" counts as one: a path segment of "name%3Dvalue" items
  // is masked as a query is.
  return holds("://") || holds("@") || holds("?") || holds("#") ||
         (holds("/") && (holds(";") || holds("=") || holds("%3D") || holds("%3d")));
}

namespace {

std::string maskText(const char* pcText, size_t uLength) {
  std::string strOut;
  size_t uAt = 0;
  while (uAt < uLength) {
    if (endsWord(static_cast<unsigned char>(pcText[uAt]))) {
      strOut += pcText[uAt++];
      continue;
    }
    // A quoted URL ("for 'socks5://user:pw@proxy'") is one word up to the
    // text's last such quote: a quote, a space or a line break inside a
    // password then cannot cut the password apart.
    const char cQuote = pcText[uAt];
    if (cQuote == '\'' || cQuote == '"') {
      size_t uClose = uLength;
      while (uClose > uAt + 1 && pcText[uClose - 1] != cQuote) --uClose;
      if (uClose > uAt + 1) {
        const std::string strInner(pcText + uAt + 1, uClose - 1 - (uAt + 1));
        if (mayHoldUrlOrLogin(strInner)) {
          strOut += cQuote;
          strOut += maskWord(strInner);
          strOut += cQuote;
          uAt = uClose;
          continue;
        }
      }
    }
    size_t uEnd = uAt;
    while (uEnd < uLength && !endsWord(static_cast<unsigned char>(pcText[uEnd]))) ++uEnd;
    size_t uFirst = uAt;
    while (uFirst < uEnd && isLeadingMark(pcText[uFirst])) ++uFirst;
    size_t uLast = uEnd;
    while (uLast > uFirst && isTrailingMark(pcText[uLast - 1])) --uLast;
    strOut.append(pcText + uAt, uFirst - uAt);
    strOut += maskWord(std::string(pcText + uFirst, uLast - uFirst));
    strOut.append(pcText + uLast, uEnd - uLast);
    uAt = uEnd;
  }
  return strOut;
}

}  // namespace

namespace {

// Text that the cleaning leaves as it is: short, every byte shown as
// itself, and nothing that may hold a URL or a login (mayHoldUrlOrLogin),
// so that no word or quoted part of it may either. Most of a fetch report's
// values ("", "image/jpeg", "Digest") are such text: they are copied
// without the word-by-word masking and its strings, which after a host's
// pause cost a fetch more than the copy.
bool isPlainShownText(const char* pcText, size_t uLength) {
  if (uLength > COutsideText::MAX_SHOWN) return false;
  bool bSlash = false;
  bool bSemicolonOrEquals = false;
  for (size_t i = 0; i < uLength; ++i) {
    const char c = pcText[i];
    if (!isShownByte(static_cast<unsigned char>(c)) || c == '@' || c == '?' || c == '#' ||
        (c == ':' && i + 2 < uLength && pcText[i + 1] == '/' && pcText[i + 2] == '/')) {
      return false;
    }
    bSlash = bSlash || c == '/';
    bSemicolonOrEquals = bSemicolonOrEquals || c == ';' || c == '=' ||
                         (c == '%' && i + 2 < uLength && pcText[i + 1] == '3' &&
                          (pcText[i + 2] == 'D' || pcText[i + 2] == 'd'));
  }
  return !(bSlash && bSemicolonOrEquals);
}

}  // namespace

COutsideText::COutsideText(const char* pcText) noexcept {
  clean(pcText, pcText != nullptr ? strnlen(pcText, MAX_READ) : 0);
}

COutsideText::COutsideText(const char* pcText, size_t uLength) noexcept {
  clean(pcText, pcText != nullptr ? uLength : 0);
}

ZQ_PAUSED_PATH void COutsideText::clean(const char* pcText, size_t uLength) noexcept {
  if (uLength > MAX_READ) uLength = MAX_READ;
  if (isPlainShownText(pcText, uLength)) {
    if (uLength != 0) memcpy(m_acText, pcText, uLength);
    m_acText[uLength] = '\0';
    return;
  }
  m_acText[0] = '\0';
  std::string strMasked;
  try {
    strMasked = maskText(pcText, uLength);
  } catch (...) {
    return;  // out of memory while logging: say nothing rather than risk the raw text
  }
  size_t uOut = 0;
  for (char c : strMasked) {
    const unsigned char uc = static_cast<unsigned char>(c);
    const size_t uPiece = isShownByte(uc) ? 1 : 4;
    if (uOut + uPiece > MAX_SHOWN) {
      memcpy(m_acText + uOut, "...", 3);
      uOut += 3;
      break;
    }
    if (uPiece == 1) {
      m_acText[uOut] = c;
    } else {
      snprintf(m_acText + uOut, 5, "\\x%02X", uc);
    }
    uOut += uPiece;
  }
  m_acText[uOut] = '\0';
}

std::string cleanOutsideText(const std::string& strText) {
  return COutsideText(strText.data(), strText.size()).getText();
}
