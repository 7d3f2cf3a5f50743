#include "loggable_url_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "text/outside_text.h"
#include "text/url_reading.h"

namespace zqfuzz {

namespace {

// Reads the input byte by byte; 0 once it is used up. Each read is a
// statement of its own: the order in which operands of one expression are
// evaluated differs between compilers, and an input must build the same URL
// in every build.
class CByteReader {
 public:
  CByteReader(const uint8_t* pucData, size_t uSize) : m_pucData(pucData), m_uSize(uSize) {}
  uint8_t next() { return m_uAt < m_uSize ? m_pucData[m_uAt++] : 0; }
  template <size_t N>
  const char* pick(const char* const (&apcWords)[N]) {
    return apcWords[next() % N];
  }
  // Up to 15 raw bytes. Never an "x" (so that no marker can come from
  // them), a "%" (nor from a decoded escape) or an "=" (so that they cannot
  // give a secret value a harmless name of its own), nor a NUL.
  std::string raw() {
    std::string strOut;
    for (uint8_t ucLength = next() % 16; ucLength > 0; --ucLength) {
      const char c = static_cast<char>(next());
      if (c != 'x' && c != 'X' && c != '%' && c != '=' && c != '\0') strOut += c;
    }
    return strOut;
  }
  bool done() const { return m_uAt >= m_uSize; }

 private:
  const uint8_t* m_pucData;
  size_t m_uSize;
  size_t m_uAt = 0;
};

const char* const MARKERS[] = {"ZQX", "zq%58", "%5AQX", "Zq%78", "zqx"};
const char* const SCHEMES[] = {"http://", "https://", "HTTP://", "", "ftp://", "rtsp://",
                               "imap://", "//", "http:/", "http:", "file://", "h2://"};
const char* const USERS[] = {"admin", "root", "", "user%40cam", "a:b", "viewer",
                             "u%0d%0aX-Injected%3a%201", "u%0A", "%7f", "a%09b"};
const char* const HOSTS[] = {"camera", "127.0.0.1", "cam.local", "[::1]", "[fe80::1%25eth0]",
                             "", "CAM", "10.0.0.7", "cam-01.example.org"};
const char* const PORTS[] = {"", ":80", ":8080", ":", ":65536", ":1234", ":0"};
const char* const WORDS[] = {"snap.jpg", "cgi-bin", "image", "", ".", "..", "snapshot.cgi",
                             "ISAPI", "Streaming", "a b", "%2F", "~user"};
// Characters and escapes that a person may read as part of a secret while
// a parser ends a part at them.
const char* const TRICKY[] = {"#", "?", "/", "@", ":", ";", "&", "%", "%40", "%23", "%2F",
                              "%3A", " ", "\\", "[", "]", "+", "%25", "\t", "\n", "'", "\""};
// The check's own idea of secret-like parameter names.
const char* const SECRET_NAMES[] = {"pwd",      "password", "passwd", "PassWord", "token",
                                    "access_token", "api_key", "key",  "auth",   "sig",
                                    "signature", "secret",  "p%77d",  "loginpas", "pw",
                                    "pin",      "sid",      "Token+x"};
const char* const OTHER_NAMES[] = {"channel", "subtype", "resolution", "size", "user", "q",
                                   "cmd",     "CHANNEL", "ch%61nnel",  "",     "t"};
const char* const SEPARATORS[] = {"&", ";", "&&", "&amp;"};

// A secret: pieces of markers, tricky characters and raw bytes, with at
// least one marker, and none of pcForbidden's characters: "/", "?" and "#"
// in a path parameter (they end the path, so that what follows is no longer
// that parameter's value but a segment, the query or the fragment), ":" in
// a user part that stands alone (it would make a user name and a password
// of it).
std::string secret(CByteReader& oIn, const char* pcForbidden) {
  std::string strOut;
  bool bMarked = false;
  for (uint8_t ucPieces = 1 + oIn.next() % 5; ucPieces > 0; --ucPieces) {
    std::string strPiece;
    switch (oIn.next() % 3) {
      case 0:
        strPiece = oIn.pick(MARKERS);
        bMarked = true;
        break;
      case 1:
        strPiece = oIn.pick(TRICKY);
        break;
      default:
        strPiece = oIn.raw();
    }
    for (char& c : strPiece) {
      if (strchr(pcForbidden, c) != nullptr) c = '_';
    }
    // An escape of a forbidden character is as good as the character.
    if (strPiece == "%2F" && strchr(pcForbidden, '/') != nullptr) strPiece = "_";
    if (strPiece == "%3A" && strchr(pcForbidden, ':') != nullptr) strPiece = "_";
    strOut += strPiece;
  }
  if (!bMarked) strOut += oIn.pick(MARKERS);
  return strOut;
}

// "name=value" items; secret-named ones carry a secret. In a path (bInPath)
// they are a segment's parameters, split at ";", or with pcEquals given the
// segment itself, split at pcSeparator, with pcEquals ("=" or "%3D")
// between name and value.
std::string items(CByteReader& oIn, const char* pcSeparator, bool bInPath,
                  const char* pcEquals = nullptr) {
  const bool bSegment = pcEquals != nullptr;
  const char* pcItemSeparator = bInPath && !bSegment ? ";" : pcSeparator;
  const std::string strEquals = bSegment ? pcEquals : "=";
  std::string strOut;
  for (uint8_t ucItems = 1 + oIn.next() % 4; ucItems > 0; --ucItems) {
    if (!strOut.empty()) strOut += pcItemSeparator;
    switch (oIn.next() % 6) {
      case 0:
        strOut += oIn.pick(SECRET_NAMES);
        strOut += strEquals;
        strOut += secret(oIn, bInPath ? "/?#" : "");
        break;
      case 4:  // a login carried by a value of any name ("cmd=login:admin:pw")
        strOut += oIn.pick(OTHER_NAMES);
        strOut += strEquals + "login:";
        strOut += secret(oIn, bInPath ? "/?#" : "");
        break;
      case 5:  // a token written as a name, its value empty (the separator
               // after it keeps raw bytes at the URL's end from giving it one)
        // In a segment of items, not ";" either (nor "%", which may make an
        // escaped one): what comes before it is the segment's name.
        strOut += secret(oIn, bSegment ? "/?#=;%" : bInPath ? "/?#=" : "=");
        strOut += bInPath ? strEquals + pcItemSeparator : "=&";
        break;
      case 1:
        strOut += oIn.pick(OTHER_NAMES);
        strOut += strEquals;
        strOut += oIn.raw();
        break;
      case 2:
        strOut += oIn.raw();  // a bare item
        break;
      default:
        strOut += oIn.raw();
        strOut += strEquals;
        strOut += oIn.raw();
    }
  }
  return strOut;
}

std::string generateUrl(CByteReader& oIn) {
  std::string strUrl = oIn.pick(SCHEMES);
  switch (oIn.next() % 4) {
    case 0:  // user and password
      strUrl += oIn.pick(USERS);
      strUrl += oIn.raw();
      strUrl += ":";
      strUrl += secret(oIn, "");
      strUrl += "@";
      break;
    case 1:  // a user part alone: may be a key
      strUrl += secret(oIn, ":") + "@";
      break;
    case 2:  // a key as user beside an empty password
      strUrl += secret(oIn, ":") + ":@";
      break;
    default:
      break;
  }
  strUrl += oIn.pick(HOSTS);
  strUrl += oIn.pick(PORTS);
  for (uint8_t ucSegments = oIn.next() % 4; ucSegments > 0; --ucSegments) {
    strUrl += "/";
    // Parameters after ";", or after an escaped ";" or "?"; or, seldom
    // before, the segment itself name=value items, written or escaped
    // ("user=admin&pwd=pw", "user%3Dadmin%26pwd%3Dpw").
    const uint8_t ucParams = oIn.next();
    if (ucParams % 3 == 1 && (ucParams & 32) != 0) {
      const bool bEscaped = (ucParams & 64) != 0;
      strUrl += items(oIn, bEscaped ? "%26" : "&", true, bEscaped ? "%3D" : "=");
      continue;
    }
    strUrl += oIn.pick(WORDS);
    if (ucParams % 3 == 0) {
      strUrl += ucParams & 8 ? "%3B" : ucParams & 16 ? "%3f" : ";";
      strUrl += items(oIn, ";", true);
    }
  }
  const uint8_t ucTail = oIn.next();
  if (ucTail & 1) {
    const char* pcSeparator = oIn.pick(SEPARATORS);
    strUrl += "?" + items(oIn, pcSeparator, false);
  }
  if (ucTail & 2) {
    const char* pcSeparator = oIn.pick(SEPARATORS);
    strUrl += "#" + items(oIn, pcSeparator, false);
  }
  if (ucTail & 4) strUrl += oIn.raw();
  return strUrl;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowerDecoded(const std::string& strText, bool bDecode) {
  std::string strOut;
  for (size_t i = 0; i < strText.size(); ++i) {
    char c = strText[i];
    if (bDecode && c == '%' && i + 2 < strText.size() && hexValue(strText[i + 1]) >= 0 &&
        hexValue(strText[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(strText[i + 1]) * 16 + hexValue(strText[i + 2]));
      i += 2;
    }
    strOut += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return strOut;
}

[[noreturn]] void fail(const char* pcRule, const std::string& strUrl, const std::string& strShown) {
  fprintf(stderr, "loggable URL check: %s\n  input: ", pcRule);
  for (unsigned char c : strUrl) fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
  fprintf(stderr, "\n  shown: %s\n", strShown.c_str());
  abort();
}

}  // namespace

namespace {

// What the cleaning promises of any text: one line of printable ASCII
// without '"', each '\' the start of an escape, within its bound.
void checkCleaned(const std::string& strText, const std::string& strShown) {
  if (strShown.size() > COutsideText::MAX_SHOWN + 3) {
    fail("the cleaned text passes its bound", strText, strShown);
  }
  for (size_t i = 0; i < strShown.size(); ++i) {
    const unsigned char uc = static_cast<unsigned char>(strShown[i]);
    if (uc < 0x20 || uc >= 0x7F || uc == '"') fail("a raw byte in the cleaned text", strText, strShown);
    if (uc == '\\' && (i + 3 >= strShown.size() || strShown[i + 1] != 'x' ||
                        !isxdigit(static_cast<unsigned char>(strShown[i + 2])) ||
                        !isxdigit(static_cast<unsigned char>(strShown[i + 3])))) {
      fail("a backslash that starts no escape", strText, strShown);
    }
  }
}

bool showsMarker(const std::string& strShown) {
  return lowerDecoded(strShown, false).find("zqx") != std::string::npos ||
         lowerDecoded(strShown, true).find("zqx") != std::string::npos;
}

// The URL inside error texts as libcurl writes them. A URL in quotes is
// masked whatever it holds; one that stands alone only when it has no
// white space or control byte (libcurl takes no such URL), and does not
// itself begin with a quote.
void checkErrorTexts(const std::string& strUrl, bool bMarked) {
  bool bPlainWord = !strUrl.empty() && strUrl[0] != '\'' && strUrl[0] != '"';
  for (unsigned char uc : strUrl) bPlainWord = bPlainWord && uc > 0x20 && uc != 0x7F;
  const struct {
    std::string strText;
    bool bMasked;
  } astTexts[] = {
      {"Unsupported proxy scheme for '" + strUrl + "'", true},
      {"x \"" + strUrl + "\" refused", true},
      {"Could not resolve host: " + strUrl, bPlainWord},
      {"(" + strUrl + ").\nnext", bPlainWord},
  };
  for (const auto& stText : astTexts) {
    const std::string strShown = cleanOutsideText(stText.strText);
    checkCleaned(stText.strText, strShown);
    if (bMarked && stText.bMasked && showsMarker(strShown)) {
      fail("a secret shows in an error text", stText.strText, strShown);
    }
  }
}

// Whether libcurl's own reading of the URL has a user name, password or
// login option that decodes to a C0 control byte or DEL.
bool credentialsDecodeToControl(const std::string& strUrl) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> pUrl(curl_url(), &curl_url_cleanup);
  if (!pUrl || curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(),
                            CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  bool bControl = false;
  for (CURLUPart enPart : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* pcText = nullptr;
    if (curl_url_get(pUrl.get(), enPart, &pcText, 0) != CURLUE_OK) continue;
    for (unsigned char uc : lowerDecoded(pcText != nullptr ? pcText : "", true)) {
      bControl = bControl || uc < 0x20 || uc == 0x7F;
    }
    curl_free(pcText);
  }
  return bControl;
}

void checkUrl(const std::string& strUrl, bool bMarked) {
  const CUrlReading oShown(strUrl);
  const std::string strShown = oShown.getText();
  if (strShown.size() >= URL_TEXT_SIZE) fail("the text passes its size", strUrl, strShown);
  if (strShown != CUrlReading(strShown).getText()) {
    fail("masking again changes the text", strUrl,
         strShown + "\n  again: " + CUrlReading(strShown).getText());
  }
  if (bMarked && showsMarker(strShown)) fail("a secret shows", strUrl, strShown);
  // A URL whose credentials would put a control byte into a request's
  // header is known as one, so that the fetch refuses it.
  if (oShown.hasControlInCredentials() != credentialsDecodeToControl(strUrl)) {
    fail("control bytes in the credentials are not seen as libcurl reads them", strUrl, strShown);
  }
  checkErrorTexts(strUrl, bMarked);
}

}  // namespace

void checkLoggableUrl(const uint8_t* pucData, size_t uSize) {
  if (uSize == 0) return;
  if ((pucData[0] & 1) != 0) {
    CByteReader oIn(pucData + 1, uSize - 1);
    checkUrl(generateUrl(oIn), true);
  } else {
    checkUrl(std::string(reinterpret_cast<const char*>(pucData + 1), uSize - 1), false);
  }
}

void checkMarkedUrl(const std::string& strUrl) { checkUrl(strUrl, true); }

}  // namespace zqfuzz
