/*
 * Reads the text of the trust file into rules and answers lookups by camera. Each line is split
 * into words and becomes a rule or a numbered problem, and a bad line does not stop the ones after
 * it. Once the last line is read, old-tls entries are checked against the pins, since a pin may
 * follow the entry that needs it. Hosts are lowered both when parsed and when looked up, and a
 * missing port becomes 443, so a lookup is a plain comparison of host and port.
 */
#include "trust_file.h"

#include <ctype.h>
#include <stdlib.h>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "text/outside_text.h"

const char* const TRUST_FILE_DEFAULT = "/etc/zq-image-source/trust";
const char* const TRUST_FILE_VARIABLE = "ZQ_IMAGE_SOURCE_TRUST";
// OpenSSL's cipher list syntax: the default suites at security level 0, which drops the minimum
// strength asked of keys and digests.
const char* const OLD_TLS_CIPHERS = "DEFAULT:@SECLEVEL=0";

namespace {

constexpr uint16_t DEFAULT_HTTPS_PORT = 443;

// Only a '#' at the start of a word begins a comment: "pin a#b" keeps "a#b" as its second word. A
// blank or comment line gives no words.
std::vector<std::string> wordsOf(const std::string& strLine) {
  std::istringstream oWords(strLine);
  std::vector<std::string> vecWords;
  std::string strWord;
  // A word that starts with '#' starts a comment, also after a rule.
  while (oWords >> strWord && strWord[0] != '#') vecWords.push_back(strWord);
  return vecWords;
}

bool parsePort(const std::string& strText, uint16_t& usPort) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check. Leading zeros pass: "00443" is 443.
  if (strText.empty() || strText.size() > 5) return false;
  unsigned long ulPort = 0;
  for (char c : strText) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    ulPort = ulPort * 10 + static_cast<unsigned long>(c - '0');
  }
  if (ulPort == 0 || ulPort > 65535) return false;
  usPort = static_cast<uint16_t>(ulPort);
  return true;
}

bool isHostText(const std::string& strHost) {
  if (strHost.empty()) return false;
  for (char c : strHost) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The host as libcurl names it in a URL (lower case), "" when libcurl
// reads no host there. libcurl writes an IPv6 address and a short or
// hexadecimal IPv4 address its own way: a pin must use that spelling.
std::string libcurlHostOf(const std::string& strHost) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> pUrl(curl_url(), &curl_url_cleanup);
  const std::string strUrl = "https://" + strHost + "/";
  char* pcHost = nullptr;
  if (!pUrl || curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK ||
      curl_url_get(pUrl.get(), CURLUPART_HOST, &pcHost, 0) != CURLUE_OK) {
    return "";
  }
  // The host is copied before curl_free releases libcurl's string.
  const std::string strNamed = trustHostOf(pcHost);
  curl_free(pcHost);
  return strNamed;
}

std::string portText(uint16_t usPort) {
  return usPort == DEFAULT_HTTPS_PORT ? "" : ":" + std::to_string(usPort);
}

// A line that earns a problem adds no rule. A note differs: it goes with a pin that is kept.
void addLine(tagTrustRules& stRules, unsigned uLine, const std::string& strLine) {
  const std::vector<std::string> vecWords = wordsOf(strLine);
  if (vecWords.empty()) return;
  const std::string& strKind = vecWords[0];
  if (strKind == "pin") {
    if (vecWords.size() != 3) {
      stRules.vecProblems.push_back({uLine, "a pin line is \"pin HOST[:PORT] sha256//BASE64\""});
      return;
    }
    tagTrustPin stPin;
    std::string strWhy;
    if (!parseCameraAddress(vecWords[1], stPin.strHost, stPin.usPort, strWhy)) {
      stRules.vecProblems.push_back({uLine, strWhy});
      return;
    }
    if (!isKeyPin(vecWords[2])) {
      stRules.vecProblems.push_back(
          {uLine, "the key is not \"sha256//\" and 44 base64 characters (a SHA-256)"});
      return;
    }
    const std::string strNamed = libcurlHostOf(stPin.strHost);
    if (!strNamed.empty() && strNamed != stPin.strHost) {
      stRules.vecProblems.push_back(
          {uLine, "libcurl names this camera " + strNamed + " in every URL, never " +
                      stPin.strHost + ": the pin can never apply; the line that would begins pin " +
                      strNamed + portText(stPin.usPort)});
      return;
    }
    // Such an address is a camera's only in URLs that write it so.
    if (stPin.strHost.compare(0, 8, "[::ffff:") == 0 &&
        stPin.strHost.find('.') != std::string::npos) {
      const std::string strV4 = stPin.strHost.substr(8, stPin.strHost.size() - 9);
      stRules.vecNotes.push_back(
          {uLine, "an IPv4 address in IPv6 form: the pin applies only to URLs that write " +
                      stPin.strHost + ", a URL of " + strV4 + " needs a line that begins pin " +
                      strV4 + portText(stPin.usPort)});
    }
    stPin.strPin = vecWords[2];
    stRules.vecPins.push_back(stPin);
  } else if (strKind == "authority") {
    // Words are never empty, so looking at the first character needs no check of its own.
    if (vecWords.size() != 2 || vecWords[1][0] != '/') {
      stRules.vecProblems.push_back({uLine, "an authority line is \"authority /ABSOLUTE/PATH.pem\""});
      return;
    }
    stRules.vecAuthorities.push_back({uLine, vecWords[1]});
  } else if (strKind == "old-tls") {
    tagTrustCamera stCamera{uLine, "", 0};
    std::string strWhy;
    if (vecWords.size() != 2) {
      stRules.vecProblems.push_back({uLine, "an old-tls line is \"old-tls HOST[:PORT]\""});
    } else if (!parseCameraAddress(vecWords[1], stCamera.strHost, stCamera.usPort, strWhy)) {
      stRules.vecProblems.push_back({uLine, strWhy});
    } else {
      // Provisional: the entry counts only if parseTrustText later finds a pin for the same host
      // and port.
      stRules.vecOldTls.push_back(stCamera);
    }
  } else {
    // The word is the file's text: cleaned like all text from outside.
    stRules.vecProblems.push_back({uLine, "unknown rule \"" + cleanOutsideText(strKind.substr(0, 40)) +
                                              "\" (a line is a pin, an authority, an old-tls or a # comment)"});
  }
}

}  // namespace

std::string trustFilePath() {
  const char* pcPath = getenv(TRUST_FILE_VARIABLE);
  // A variable set to nothing counts as unset and gives the default path.
  return pcPath != nullptr && pcPath[0] != '\0' ? pcPath : TRUST_FILE_DEFAULT;
}

std::string trustHostOf(const std::string& strHost) {
  std::string strLower = strHost;
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast
  // to unsigned char.
  for (char& c : strLower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return strLower;
}

// On false, strWhy holds the reason and strHost and usPort may already have been overwritten, so a
// caller must not use them.
bool parseCameraAddress(const std::string& strText, std::string& strHost, uint16_t& usPort,
                        std::string& strWhy) {
  std::string strPort;
  if (!strText.empty() && strText[0] == '[') {
    const size_t uEnd = strText.find(']');
    // Without a closing bracket the inner text is empty, which the check below refuses together
    // with "[]".
    const std::string strInner = uEnd == std::string::npos ? "" : strText.substr(1, uEnd - 1);
    bool bAddress = !strInner.empty();
    for (char c : strInner) {
      bAddress = bAddress && (isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
    }
    if (!bAddress) {
      strWhy = "the camera's IPv6 address is not in brackets as in [fd00::1]:8443";
      return false;
    }
    // The brackets stay part of the host, as in a URL: "[FD00::1]:8443" ends as "[fd00::1]" and
    // 8443.
    strHost = strText.substr(0, uEnd + 1);
    if (uEnd + 1 < strText.size()) {
      if (strText[uEnd + 1] != ':') {
        strWhy = "text after the camera's IPv6 address that is no \":PORT\"";
        return false;
      }
      strPort = strText.substr(uEnd + 2);
      // A colon with nothing after it must not pass for a missing port, which would mean 443. The
      // "-" is no digit, so parsePort refuses it.
      if (strPort.empty()) strPort = "-";
    }
  } else {
    const size_t uColon = strText.find(':');
    // A second colon can only be an IPv6 address without brackets, where host and port could not
    // be told apart.
    if (uColon != std::string::npos && strText.find(':', uColon + 1) != std::string::npos) {
      strWhy = "an IPv6 address goes in brackets, as in [fd00::1]:8443";
      return false;
    }
    strHost = strText.substr(0, uColon);
    if (uColon != std::string::npos) {
      strPort = strText.substr(uColon + 1);
      if (strPort.empty()) strPort = "-";
    }
    if (!isHostText(strHost)) {
      strWhy = "the camera is no host name or IP address";
      return false;
    }
  }
  usPort = DEFAULT_HTTPS_PORT;
  if (!strPort.empty() && !parsePort(strPort, usPort)) {
    strWhy = "the camera's port is not a number from 1 to 65535";
    return false;
  }
  strHost = trustHostOf(strHost);
  return true;
}

// Checks the form only: 8 characters of prefix, 43 of base64 and the '=', 52 in all. Nothing is
// decoded.
bool isKeyPin(const std::string& strText) {
  static const char s_acPrefix[] = "sha256//";
  const size_t uPrefix = sizeof(s_acPrefix) - 1;
  // 32 bytes are 43 base64 characters and one '='.
  if (strText.size() != uPrefix + 44 || strText.compare(0, uPrefix, s_acPrefix) != 0 ||
      strText.back() != '=') {
    return false;
  }
  // The bound leaves out the last character, so an '=' earlier in the text is refused.
  for (size_t u = uPrefix; u + 1 < strText.size(); ++u) {
    const char c = strText[u];
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

std::string pinLineOf(const std::string& strHost, uint16_t usPort, const std::string& strPin) {
  std::string strLine = "pin " + trustHostOf(strHost);
  if (usPort != DEFAULT_HTTPS_PORT) strLine += ":" + std::to_string(usPort);
  return strLine + " " + strPin;
}

// Several pins for one camera are joined with ';', which libcurl reads as alternatives: one
// matching key is enough, so an old and a new key can stand side by side. An empty result means no
// pin.
std::string tagTrustRules::pinsOf(const std::string& strHost, uint16_t usPort) const {
  const std::string strWanted = trustHostOf(strHost);
  std::string strPins;
  for (const tagTrustPin& stPin : vecPins) {
    if (stPin.usPort != usPort || stPin.strHost != strWanted) continue;
    if (!strPins.empty()) strPins += ';';
    strPins += stPin.strPin;
  }
  return strPins;
}

bool tagTrustRules::oldTlsOf(const std::string& strHost, uint16_t usPort) const {
  const std::string strWanted = trustHostOf(strHost);
  for (const tagTrustCamera& stCamera : vecOldTls) {
    if (stCamera.usPort == usPort && stCamera.strHost == strWanted) return true;
  }
  return false;
}

std::string oldTlsLineOf(const std::string& strHost, uint16_t usPort) {
  return "old-tls " + trustHostOf(strHost) + portText(usPort);
}

tagTrustRules parseTrustText(const std::string& strText) {
  tagTrustRules stRules;
  std::istringstream oLines(strText);
  std::string strLine;
  unsigned uLine = 0;
  while (std::getline(oLines, strLine)) {
    // Counted before the line is judged, so blank and comment lines count too and the numbers
    // match an editor's.
    ++uLine;
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    addLine(stRules, uLine, strLine);
  }
  // Old TLS only for a camera whose key is pinned, wherever its pin line is.
  std::vector<tagTrustCamera> vecHonoured;
  for (const tagTrustCamera& stCamera : stRules.vecOldTls) {
    // Host and port must both match: a pin for cam:8443 does not cover "old-tls cam", which means
    // port 443.
    if (!stRules.pinsOf(stCamera.strHost, stCamera.usPort).empty()) {
      vecHonoured.push_back(stCamera);
      continue;
    }
    stRules.vecProblems.push_back(
        {stCamera.uLine, "old TLS is allowed only for a camera whose key is pinned, and no pin "
                         "line names " + stCamera.strHost + ":" + std::to_string(stCamera.usPort)});
  }
  stRules.vecOldTls.swap(vecHonoured);
  // In the order of their lines, as they are logged.
  std::stable_sort(stRules.vecProblems.begin(), stRules.vecProblems.end(),
                   [](const tagTrustProblem& stA, const tagTrustProblem& stB) {
                     return stA.uLine < stB.uLine;
                   });
  return stRules;
}
