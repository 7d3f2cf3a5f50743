#include "trust.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "console.h"
#include "key_pin.h"
#include "outside_text.h"
#include "trust_file.h"
#include "url_text.h"

namespace {

// libcurl's codes of a refused certificate and of a key that is not the pinned one.
constexpr long CURL_PEER_VERIFY = 60;
constexpr long CURL_PIN_MISMATCH = 90;

// The value of one field of libcurl's certificate list ("Subject:CN = x").
std::string fieldOf(const curl_slist* pList, const char* pcName) {
  const size_t uLength = strlen(pcName);
  for (const curl_slist* pItem = pList; pItem != nullptr; pItem = pItem->next) {
    if (pItem->data != nullptr && strncmp(pItem->data, pcName, uLength) == 0 &&
        pItem->data[uLength] == ':') {
      return pItem->data + uLength + 1;
    }
  }
  return "";
}

bool cameraOf(const std::string& strUrl, std::string& strHost, uint16_t& usPort) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> pUrl(curl_url(), &curl_url_cleanup);
  if (!pUrl || curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* pcScheme = nullptr;
  char* pcHost = nullptr;
  char* pcPort = nullptr;
  const bool bRead = curl_url_get(pUrl.get(), CURLUPART_SCHEME, &pcScheme, 0) == CURLUE_OK &&
                     curl_url_get(pUrl.get(), CURLUPART_HOST, &pcHost, 0) == CURLUE_OK &&
                     curl_url_get(pUrl.get(), CURLUPART_PORT, &pcPort, CURLU_DEFAULT_PORT) ==
                         CURLUE_OK &&
                     strcmp(pcScheme, "https") == 0;
  if (bRead) {
    strHost = trustHostOf(pcHost);
    usPort = static_cast<uint16_t>(strtoul(pcPort, nullptr, 10));
  }
  curl_free(pcScheme);
  curl_free(pcHost);
  curl_free(pcPort);
  return bRead;
}

std::string shown(const std::string& strText) {
  return strText.empty() ? "(none)" : cleanOutsideText(strText);
}

// The file's rules as the module reads them; none when it cannot be read.
tagTrustRules readRules(const std::string& strPath) {
  std::ifstream oFile(strPath);
  std::string strText((std::istreambuf_iterator<char>(oFile)), std::istreambuf_iterator<char>());
  return parseTrustText(strText);
}

void printPinLine(CConsole& oConsole, const std::string& strPortLabel,
                  const tagCameraCertificate& stCert, const std::string& strUrl) {
  oConsole.line(strPortLabel + ": to trust this camera by its key alone, add this line to " +
                trustFilePath() + " (or run `zq-host trust " + maskUrl(strUrl) + "`):");
  oConsole.line("    " + pinLineOf(stCert.strHost, stCert.usPort, stCert.strPin));
}

}  // namespace

tagCameraCertificate readCameraCertificate(const std::string& strUrl) {
  tagCameraCertificate stCert;
  if (!cameraOf(strUrl, stCert.strHost, stCert.usPort)) {
    stCert.strWhy = "not an https:// URL";
    return stCert;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> pCurl(curl_easy_init(), &curl_easy_cleanup);
  if (!pCurl) {
    stCert.strWhy = "libcurl cannot make a handle";
    return stCert;
  }
  CURL* p = pCurl.get();
  // Only the handshake: the certificate is read, whatever it says, and no
  // request (nor the URL's credentials) goes out.
  curl_easy_setopt(p, CURLOPT_URL, strUrl.c_str());
  curl_easy_setopt(p, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(p, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(p, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(p, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(p, CURLOPT_PROXY, "");
  curl_easy_setopt(p, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(p, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(p, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode enCode = curl_easy_perform(p);
  curl_certinfo* pstCerts = nullptr;
  if (enCode != CURLE_OK || curl_easy_getinfo(p, CURLINFO_CERTINFO, &pstCerts) != CURLE_OK ||
      pstCerts == nullptr || pstCerts->num_of_certs < 1) {
    stCert.strWhy = enCode != CURLE_OK ? cleanOutsideText(curl_easy_strerror(enCode))
                                       : "the camera showed no certificate";
    return stCert;
  }
  const curl_slist* pLeaf = pstCerts->certinfo[0];
  stCert.strPin = keyPinOfPem(fieldOf(pLeaf, "Cert"));
  if (stCert.strPin.empty()) {
    stCert.strWhy = "the certificate's key cannot be read";
    return stCert;
  }
  stCert.strSubject = shown(fieldOf(pLeaf, "Subject"));
  stCert.strIssuer = shown(fieldOf(pLeaf, "Issuer"));
  stCert.strStart = shown(fieldOf(pLeaf, "Start date"));
  stCert.strExpire = shown(fieldOf(pLeaf, "Expire date"));
  stCert.strNames = shown(fieldOf(pLeaf, "X509v3 Subject Alternative Name"));
  stCert.bRead = true;
  return stCert;
}

void printTrust(CConsole& oConsole, const std::string& strPortLabel, const std::string& strUrl,
                const std::vector<tagJobResult>& vecResults) {
  std::string strHost;
  uint16_t usPort = 0;
  if (!cameraOf(strUrl, strHost, usPort)) return;
  bool bPicture = false;
  long lRefused = 0;
  for (const tagJobResult& stResult : vecResults) {
    bPicture |= stResult.enState == tagJobResult::State::kPicture;
    const long lCode = stResult.stFailure.lCurlCode;
    if (lCode == CURL_PEER_VERIFY || lCode == CURL_PIN_MISMATCH) lRefused = lCode;
  }
  const std::string strPins = readRules(trustFilePath()).pinsOf(strHost, usPort);
  if (!strPins.empty() && bPicture && lRefused == 0) {
    oConsole.line(strPortLabel + ": pinned: " + trustFilePath() +
                  " pins this camera's key; its certificate's names, issuer and dates are not "
                  "checked");
    return;
  }
  if (lRefused == 0) return;
  const tagCameraCertificate stCert = readCameraCertificate(strUrl);
  if (!stCert.bRead) {
    oConsole.line(strPortLabel + ": the camera's certificate cannot be read: " + stCert.strWhy);
    return;
  }
  if (lRefused == CURL_PIN_MISMATCH) {
    oConsole.line(strPortLabel + ": the camera's key changed: it shows " + stCert.strPin +
                  ", which " + trustFilePath() +
                  " does not pin. A new camera, or someone in between: replace the pin only "
                  "once you know which.");
    printPinLine(oConsole, strPortLabel, stCert, strUrl);
    return;
  }
  oConsole.line(strPortLabel + ": the camera's key is " + stCert.strPin + " (certificate \"" +
                stCert.strSubject + "\", issuer \"" + stCert.strIssuer + "\")");
  printPinLine(oConsole, strPortLabel, stCert, strUrl);
}

int runTrust(CConsole& oConsole, const std::string& strUrl, bool bYes, std::istream& oAnswers) {
  std::string strHost;
  uint16_t usPort = 0;
  if (!cameraOf(strUrl, strHost, usPort)) {
    oConsole.error("trust takes an https:// URL: pins are of TLS keys");
    return 2;
  }
  const tagCameraCertificate stCert = readCameraCertificate(strUrl);
  if (!stCert.bRead) {
    oConsole.error("cannot read the certificate of " + maskUrl(strUrl) + ": " + stCert.strWhy);
    return 1;
  }
  const std::string strPath = trustFilePath();
  const std::string strLine = pinLineOf(stCert.strHost, stCert.usPort, stCert.strPin);
  oConsole.line("camera " + maskUrl(strUrl));
  oConsole.line("  subject  " + stCert.strSubject);
  oConsole.line("  issuer   " + stCert.strIssuer +
                (stCert.strIssuer == stCert.strSubject ? " (itself: self-signed)" : ""));
  oConsole.line("  valid    from " + stCert.strStart + " until " + stCert.strExpire);
  oConsole.line("  names    " + stCert.strNames);
  oConsole.line("  key pin  " + stCert.strPin);
  oConsole.line("the line for " + strPath + ":");
  oConsole.line("    " + strLine);
  struct stat stInfo {};
  const bool bExists = stat(strPath.c_str(), &stInfo) == 0;
  if (bExists && (stInfo.st_mode & S_IWOTH) != 0) {
    oConsole.error(strPath + " is writable by every user, and the module refuses it: make it "
                   "writable by its owner alone (chmod o-w) first. Nothing written.");
    return 1;
  }
  const tagTrustRules stRules = readRules(strPath);
  const std::string strPins = stRules.pinsOf(stCert.strHost, stCert.usPort);
  if (bExists && (";" + strPins + ";").find(";" + stCert.strPin + ";") != std::string::npos) {
    oConsole.line("already in " + strPath + ": nothing written");
    return 0;
  }
  if (!strPins.empty()) {
    oConsole.line("note: " + strPath + " pins another key for this camera; the new line adds "
                  "a second, and both are accepted until you remove the old one");
  }
  if (!bYes) {
    oConsole.line("Add it to " + strPath + "? [y/N]");
    std::string strAnswer;
    std::getline(oAnswers, strAnswer);
    if (strAnswer != "y" && strAnswer != "Y" && strAnswer != "yes") {
      oConsole.line("not added: nothing written");
      return 1;
    }
  }
  std::error_code oError;
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path(), oError);
  // A file that does not end its last line gets the end first.
  const bool bEndLine = bExists && stInfo.st_size > 0 && [&] {
    std::ifstream oIn(strPath, std::ios::binary);
    oIn.seekg(-1, std::ios::end);
    return oIn.get() != '\n';
  }();
  const mode_t iOldMask = umask(022);
  std::ofstream oOut(strPath, std::ios::app);
  umask(iOldMask);
  oOut << (bEndLine ? "\n" : "") << strLine << "\n";
  oOut.close();
  if (!oOut) {
    oConsole.error("cannot write " + strPath + ": " + strerror(errno) + ". Nothing written.");
    return 1;
  }
  oConsole.line("added to " + strPath + ": the module trusts this key for " + stCert.strHost +
                ":" + std::to_string(stCert.usPort) + " from its next fetch (a second at most)");
  return 0;
}
