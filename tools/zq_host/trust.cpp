/*
 * Explains to a user how the camera behind an https URL is trusted, and writes the trust file
 * lines that pin its key. Reports start from finished job results and a reading of the trust file;
 * only when a job was refused does a fresh handshake fetch the certificate, from which the lines
 * to add are built. The trust command always makes that handshake, shows what it found, asks, and
 * rewrites the file by a rename. The two reporting paths and the command share the same URL
 * parsing, certificate reading and pin comparison, so a camera is named by the same host and port
 * in each. A certificate's pin may be used only after its bRead flag has been checked.
 */
#include "trust.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "console.h"
#include "trust/key_pin.h"
#include "trust/old_tls.h"
#include "text/outside_text.h"
#include "trust/trust_file.h"
#include "trust/trust_reading.h"
#include "url_text.h"

namespace {

// libcurl's codes of a refused certificate and of a key that is not the pinned one.
constexpr long CURL_PEER_VERIFY = 60;
constexpr long CURL_PIN_MISMATCH = 90;

// The value of one field of libcurl's certificate list ("Subject:CN = x").
std::string fieldOf(const curl_slist* pList, const char* pcName) {
  // The colon test keeps a name from matching a longer one that starts alike. For "Subject",
  // uLength is 7, and "Subject:CN = x" has its colon at index 7, so "CN = x" is returned. After
  // strncmp matches, index uLength is at worst the terminating zero, so the look stays inside the
  // string. The first match wins, and a missing field gives "".
  const size_t uLength = strlen(pcName);
  for (const curl_slist* pItem = pList; pItem != nullptr; pItem = pItem->next) {
    if (pItem->data != nullptr && strncmp(pItem->data, pcName, uLength) == 0 &&
        pItem->data[uLength] == ':') {
      return pItem->data + uLength + 1;
    }
  }
  return "";
}

// Splits an https URL into the host and port that trust lines are keyed by. Returns false for a
// URL libcurl cannot parse and for another scheme, and then leaves strHost and usPort untouched.
bool cameraOf(const std::string& strUrl, std::string& strHost, uint16_t& usPort) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> pUrl(curl_url(), &curl_url_cleanup);
  if (!pUrl || curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // They start as null because the && chain below stops at the first failure: pieces not reached
  // stay null, which curl_free accepts. That lets one exit free all three whatever happened.
  char* pcScheme = nullptr;
  char* pcHost = nullptr;
  char* pcPort = nullptr;
  const bool bRead = curl_url_get(pUrl.get(), CURLUPART_SCHEME, &pcScheme, 0) == CURLUE_OK &&
                     curl_url_get(pUrl.get(), CURLUPART_HOST, &pcHost, 0) == CURLUE_OK &&
                     curl_url_get(pUrl.get(), CURLUPART_PORT, &pcPort, CURLU_DEFAULT_PORT) ==
                         CURLUE_OK &&
                     strcmp(pcScheme, "https") == 0;
  if (bRead) {
    // The host is passed through trustHostOf before anyone compares it, since pins are matched
    // with plain string equality further down.
    strHost = trustHostOf(pcHost);
    usPort = static_cast<uint16_t>(strtoul(pcPort, nullptr, 10));
  }
  curl_free(pcScheme);
  curl_free(pcHost);
  curl_free(pcPort);
  return bRead;
}

// Certificate fields are text chosen by the camera, so they pass through cleanOutsideText before
// they can reach the console. An absent field becomes a visible "(none)".
std::string shown(const std::string& strText) {
  return strText.empty() ? "(none)" : cleanOutsideText(strText);
}

// Wrapping both sides in semicolons makes the search match whole pins: looking for ";B;" in
// ";A;B;" succeeds, while a pin that is only part of another does not. The certificate's pin must
// not be empty, because ";;" would be found in an empty list; callers check bRead first, which
// guarantees that.
bool holdsPin(const tagTrustRules& stRules, const tagCameraCertificate& stCert) {
  const std::string strPins = stRules.pinsOf(stCert.strHost, stCert.usPort);
  return (";" + strPins + ";").find(";" + stCert.strPin + ";") != std::string::npos;
}

// The line to add, unless the file holds it already: then why it does not
// count.
void printPinLine(CConsole& oConsole, const std::string& strPortLabel,
                  const tagCameraCertificate& stCert, const std::string& strUrl,
                  const tagTrustReading& stReading) {
  // The rules of a refused file are kept apart in stRefusedRules. Looking in both avoids telling
  // the user to add a line that is already there when the real obstacle is the refusal.
  if (holdsPin(stReading.stRules, stCert) || holdsPin(stReading.stRefusedRules, stCert)) {
    oConsole.line(strPortLabel + ": " + stReading.strPath + " holds the pin of this key" +
                  (stReading.strRefused.empty()
                       ? ""
                       : ", but the module refuses the file: " + stReading.strRefused));
    return;
  }
  oConsole.line(strPortLabel + ": to trust this camera by its key alone, add this line to " +
                stReading.strPath + " (or run `zq-host trust " + maskUrl(strUrl) + "`):");
  oConsole.line("    " + pinLineOf(stCert.strHost, stCert.usPort, stCert.strPin));
}

// For a camera refused for old TLS, a weak key or SHA-1: which, and the
// pin and old-tls lines that allow it (those the file lacks).
void printOldTlsLines(CConsole& oConsole, const std::string& strPortLabel,
                      const tagCameraCertificate& stCert, const std::string& strUrl,
                      const tagTrustReading& stReading, EOldTls enOld) {
  oConsole.line(strPortLabel + ": the camera " + oldTlsWords(enOld) +
                ", which this machine's TLS settings refuse; its key is " + stCert.strPin +
                " (certificate \"" + stCert.strSubject + "\")");
  // Each line is judged by itself, so a camera that is already pinned but has no old-tls line gets
  // one line of advice, and a camera new to the file gets both.
  std::vector<std::string> vecLines;
  if (!holdsPin(stReading.stRules, stCert)) {
    vecLines.push_back(pinLineOf(stCert.strHost, stCert.usPort, stCert.strPin));
  }
  if (!stReading.stRules.oldTlsOf(stCert.strHost, stCert.usPort)) {
    vecLines.push_back(oldTlsLineOf(stCert.strHost, stCert.usPort));
  }
  if (vecLines.empty() || !stReading.strRefused.empty()) {
    oConsole.line(strPortLabel + ": " + stReading.strPath + " holds its pin and old-tls lines" +
                  (stReading.strRefused.empty()
                       ? ""
                       : ", but the module refuses the file: " + stReading.strRefused));
    return;
  }
  oConsole.line(strPortLabel + ": to allow it for this camera alone (TLS 1.0 and 1.1, weak keys "
                "and SHA-1 for its connections only, its key pinned), add " +
                (vecLines.size() == 1 ? "this line" : "these lines") + " to " +
                stReading.strPath + " (or run `zq-host trust " + maskUrl(strUrl) + "`):");
  for (const std::string& strLine : vecLines) oConsole.line("    " + strLine);
}

// The lines of strText with every pin of one camera taken out and strLine
// in the place of the first; every other line and comment as it was.
std::string replacedPins(const std::string& strText, const tagCameraCertificate& stCert,
                         const std::string& strLine) {
  // Works line by line so that comments, order and unrelated entries survive. Given a comment, two
  // pins of this camera and a pin of another, the result is the comment, the new line and the
  // other pin. If no line pins this camera, the text comes back unchanged and strLine is not
  // added, so the caller must know that an old pin exists.
  std::string strOut;
  bool bPlaced = false;
  size_t uStart = 0;
  while (uStart < strText.size()) {
    size_t uEnd = strText.find('\n', uStart);
    // uEnd moves past the newline, so strOld carries its own line ending and can be copied back
    // exactly. A last line without a newline ends at the end of the text.
    uEnd = uEnd == std::string::npos ? strText.size() : uEnd + 1;
    const std::string strOld = strText.substr(uStart, uEnd - uStart);
    uStart = uEnd;
    // Parsing the line alone lets the trust file's own parser decide what counts as a pin.
    // Comments, old-tls and authority lines, and lines it cannot read yield no pin and are kept.
    const tagTrustRules stLine = parseTrustText(strOld);
    if (stLine.vecPins.size() != 1 || stLine.vecPins[0].strHost != stCert.strHost ||
        stLine.vecPins[0].usPort != stCert.usPort) {
      strOut += strOld;
      continue;
    }
    if (bPlaced) continue;
    bPlaced = true;
    // The new line takes over the ending of the line it replaces, so a file with CRLF endings
    // stays uniform. A replaced last line that had no ending gains "\n".
    const bool bCrLf = strOld.size() >= 2 && strOld.compare(strOld.size() - 2, 2, "\r\n") == 0;
    strOut += strLine + (bCrLf ? "\r\n" : "\n");
  }
  return strOut;
}

// Writes strText to strPath through a new file renamed over it, so that
// the module reads the old text or the new, never half of one.
bool replaceFile(const std::string& strPath, const std::string& strText, std::string& strWhy) {
  // The new file sits beside the target because rename replaces atomically only within one file
  // system.
  const std::string strNew = strPath + ".zq-host-new";
  // With this mask the file is created as 0644 at most, so group and others cannot write to it
  // even before the chmod. The mask belongs to the whole process, so it is put back as soon as the
  // file is open.
  const mode_t iOldMask = umask(022);
  std::ofstream oOut(strNew, std::ios::trunc | std::ios::binary);
  umask(iOldMask);
  oOut << strText;
  // Closing before the test flushes the buffer, so a full disk shows up in the stream's state and
  // the rename is not reached.
  oOut.close();
  // The chmod is still needed after the umask: it sets exactly 0644 under a stricter mask's
  // leftovers too, since opening an existing file with trunc keeps its old mode. The rename comes
  // last, so a failure leaves the target as it was.
  if (!oOut || chmod(strNew.c_str(), 0644) != 0 || rename(strNew.c_str(), strPath.c_str()) != 0) {
    // The reason is taken before unlink, which may change errno.
    strWhy = strerror(errno);
    unlink(strNew.c_str());
    return false;
  }
  return true;
}

// One handshake with libcurl's checks off; with bOldTls as an old-tls line
// sets it for the module (trust_file.h).
CURLcode connectForCertificate(CURL* p, const std::string& strUrl, bool bOldTls) {
  curl_easy_setopt(p, CURLOPT_URL, strUrl.c_str());
  // Connects and completes the TLS handshake, then stops before any HTTP request is sent.
  curl_easy_setopt(p, CURLOPT_CONNECT_ONLY, 1L);
  // The checks are off because the certificates of interest here are just those that the checks
  // refuse.
  curl_easy_setopt(p, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(p, CURLOPT_SSL_VERIFYHOST, 0L);
  // Without this libcurl collects no certificate list, and readCameraCertificate would find
  // nothing to read.
  curl_easy_setopt(p, CURLOPT_CERTINFO, 1L);
  // An empty proxy string also overrides proxies set in the environment, so the handshake is made
  // directly with the host in the URL.
  curl_easy_setopt(p, CURLOPT_PROXY, "");
  curl_easy_setopt(p, CURLOPT_NOSIGNAL, 1L);
  // Each attempt has 5 seconds to connect and 10 in all. A camera that needs the second attempt
  // can therefore take up to about 20 seconds.
  curl_easy_setopt(p, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(p, CURLOPT_TIMEOUT_MS, 10000L);
  if (bOldTls) {
    // Sets the lowest version allowed, not the only one: a newer version can still be negotiated.
    curl_easy_setopt(p, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
    curl_easy_setopt(p, CURLOPT_SSL_CIPHER_LIST, OLD_TLS_CIPHERS);
  }
  return curl_easy_perform(p);
}

}  // namespace

// On failure bRead stays false and strWhy says why; bRead is set only at the very end, once a
// non-empty pin has been made. Callers must test it before using the other fields.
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
  CURLcode enCode = connectForCertificate(p, strUrl, false);
  // Only a failed handshake is worth a second try with the older settings; a timeout or an unknown
  // host would fail the same way. If the retry fails too, enCode keeps the first error, so the
  // user reads why the normal settings did not work.
  if (enCode == CURLE_SSL_CONNECT_ERROR) {
    // The reset clears every option of the first attempt, which is why connectForCertificate sets
    // them all again.
    curl_easy_reset(p);
    if (connectForCertificate(p, strUrl, true) == CURLE_OK) {
      enCode = CURLE_OK;
      stCert.bOldTls = true;
    }
  }
  curl_certinfo* pstCerts = nullptr;

  if (enCode != CURLE_OK || curl_easy_getinfo(p, CURLINFO_CERTINFO, &pstCerts) != CURLE_OK ||
      pstCerts == nullptr || pstCerts->num_of_certs < 1) {
    stCert.strWhy = enCode != CURLE_OK ? cleanOutsideText(curl_easy_strerror(enCode))
                                       : "the camera showed no certificate";
    return stCert;
  }
  // Entry 0 is the camera's own certificate; any others belong to its chain. The list belongs to
  // the curl handle, so the fields are copied into strings before the handle is cleaned up on
  // return.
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

// Checks the outcomes in order: trusted by an authority, trusted by a pin, no refusal at all
// (prints nothing), then the refusals. Only the refusals contact the camera again, so a successful
// run costs no extra connection.
void printTrust(CConsole& oConsole, const std::string& strPortLabel, const std::string& strUrl,
                const std::vector<tagJobResult>& vecResults) {
  std::string strHost;
  uint16_t usPort = 0;
  if (!cameraOf(strUrl, strHost, usPort)) return;
  bool bPicture = false;
  long lRefused = 0;
  EOldTls enOld = EOldTls::NONE;
  // All results are gathered before anything is said. When several were refused, the last one's
  // code and old-TLS kind are kept, and any refusal rules out the two good reports below.
  for (const tagJobResult& stResult : vecResults) {
    bPicture |= stResult.enState == tagJobResult::State::kPicture;
    const long lCode = stResult.stFailure.lCurlCode;
    if (lCode == CURL_PEER_VERIFY || lCode == CURL_PIN_MISMATCH) lRefused = lCode;
    const EOldTls enThis =
        oldTlsRefusal(lCode, 0, stResult.stFailure.strText + " " + stResult.strReason);
    if (enThis != EOldTls::NONE) enOld = enThis;
  }
  const tagTrustReading stReading = readTrust(trustFilePath());
  bool bByAuthority = false;
  for (const tagJobResult& stResult : vecResults) {
    bByAuthority |= stResult.enState == tagJobResult::State::kPicture && stResult.bHasReport &&
                    stResult.stReport.strTrust == "authority";
  }
  if (bByAuthority && lRefused == 0 && enOld == EOldTls::NONE) {
    oConsole.line(strPortLabel +
                  ": authority: the camera's certificate leads to an authority line of " +
                  trustFilePath() + "; its name and dates were checked");
    return;
  }
  const std::string strPins = stReading.stRules.pinsOf(strHost, usPort);
  // A pin in the file is not enough to report: a picture must also have arrived, or the line would
  // claim a match that no transfer has shown.
  if (!strPins.empty() && bPicture && lRefused == 0 && enOld == EOldTls::NONE) {
    oConsole.line(strPortLabel + ": pinned: " + trustFilePath() +
                  " pins this camera's key; its certificate's names, issuer and dates are not "
                  "checked");
    if (stReading.stRules.oldTlsOf(strHost, usPort)) {
      oConsole.line(strPortLabel + ": old TLS: " + trustFilePath() +
                    " allows this camera TLS 1.0 and 1.1, weak keys and SHA-1 (" +
                    oldTlsLineOf(strHost, usPort) + "), for its connections alone");
    }
    return;
  }
  if (lRefused == 0 && enOld == EOldTls::NONE) return;
  const tagCameraCertificate stCert = readCameraCertificate(strUrl);
  if (!stCert.bRead) {
    oConsole.line(strPortLabel + ": the camera's certificate cannot be read: " + stCert.strWhy);
    return;
  }
  // Comes before the two certificate codes because such a camera needs an old-tls line as well as
  // its pin; the advice for a key alone would not let it connect.
  if (enOld != EOldTls::NONE) {
    printOldTlsLines(oConsole, strPortLabel, stCert, strUrl, stReading, enOld);
    return;
  }
  if (lRefused == CURL_PIN_MISMATCH) {
    oConsole.line(strPortLabel + ": the camera's key changed: it shows " + stCert.strPin +
                  ", which " + trustFilePath() +
                  " does not pin. A new camera, or someone in between: replace the pin only "
                  "once you know which (`zq-host trust " + maskUrl(strUrl) + "` replaces it).");
    printPinLine(oConsole, strPortLabel, stCert, strUrl, stReading);
    return;
  }
  oConsole.line(strPortLabel + ": the camera's key is " + stCert.strPin + " (certificate \"" +
                stCert.strSubject + "\", issuer \"" + stCert.strIssuer + "\")");
  printPinLine(oConsole, strPortLabel, stCert, strUrl, stReading);
}

void explainChangedKeys(CConsole& oConsole, const std::vector<std::string>& vecUrls,
                        const std::vector<tagJobResult>& vecResults) {
  for (const std::string& strUrl : vecUrls) {
    const std::string strLabel = maskUrl(strUrl);
    // Results are matched by the masked URL, the label a fetch is printed under. Only the matching
    // result is handed on, so other jobs cannot change the explanation, and the break gives each
    // URL one explanation however many of its fetches failed.
    for (const tagJobResult& stResult : vecResults) {
      if (stResult.strLabel != strLabel || stResult.stFailure.lCurlCode != CURL_PIN_MISMATCH) {
        continue;
      }
      oConsole.line("");
      printTrust(oConsole, "port " + std::to_string(stResult.ulPort), strUrl, {stResult});
      break;
    }
  }
}

// Returns 2 for a URL that is not https, 1 when the certificate or file cannot be read or written
// or the user declines, and 0 when the lines were written or were there already. bYes skips only
// the question; the checks before and after it still run.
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
  const std::string strOldTlsLine = oldTlsLineOf(stCert.strHost, stCert.usPort);
  if (stCert.bOldTls) {
    oConsole.line("  tls      refuses this machine's TLS settings: it speaks only TLS 1.0 or "
                  "1.1, or has a weak key or a SHA-1 signature; an old-tls line allows that for "
                  "this camera alone");
    oConsole.line("the lines for " + strPath + ":");
    oConsole.line("    " + strLine);
    oConsole.line("    " + strOldTlsLine);
  } else {
    oConsole.line("the line for " + strPath + ":");
    oConsole.line("    " + strLine);
  }
  const tagTrustReading stReading = readTrust(strPath);
  // A refused file stops the command before the question, since a line added to it would have no
  // effect until the refusal is resolved.
  if (!stReading.strRefused.empty()) {
    oConsole.error(strPath + " is refused by the module: " + stReading.strRefused +
                   ". Mend that first (the file owned by root or by this user and writable by "
                   "its owner alone, in a directory that only they can write). Nothing written.");
    return 1;
  }
  const bool bExists = !stReading.bMissing;
  const bool bHasPin = bExists && holdsPin(stReading.stRules, stCert);
  // Pin and old-tls line are decided separately. A camera pinned earlier that now answers only to
  // the older settings gets just the old-tls line, and its pin is left alone.
  const bool bAddOldTls =
      stCert.bOldTls && !stReading.stRules.oldTlsOf(stCert.strHost, stCert.usPort);
  if (bHasPin && !bAddOldTls) {
    oConsole.line("already in " + strPath + ": nothing written");
    return 0;
  }
  std::vector<std::string> vecOld;
  for (const tagTrustPin& stPin : stReading.stRules.vecPins) {
    // Old pins are collected only when the shown key is not among them. If a camera has pins A and
    // B and shows B, vecOld stays empty and A is kept; if it shows C, both are listed and later
    // replaced by C.
    if (!bHasPin && stPin.strHost == stCert.strHost && stPin.usPort == stCert.usPort) {
      vecOld.push_back(stPin.strPin);
    }
  }
  for (const std::string& strOld : vecOld) oConsole.line("  old pin  " + strOld);
  if (!vecOld.empty()) {
    oConsole.line("  new pin  " + stCert.strPin);
    oConsole.line("the camera's key is not the one " + strPath + " pins: a new camera, or "
                  "someone in between. Replace the pin only once you know which.");
  }
  const bool bTwo = !bHasPin && bAddOldTls;
  const std::string strVerb = !vecOld.empty() ? (bTwo ? "Replace the old pin with them in "
                                                      : "Replace the old pin with it in ")
                                              : (bTwo ? "Add them to " : "Add it to ");
  if (!bYes) {
    oConsole.line(strVerb + strPath + "? [y/N]");
    std::string strAnswer;
    // At the end of input strAnswer stays empty, which counts as a refusal, so a run without a
    // terminal or --yes equivalent writes nothing.
    std::getline(oAnswers, strAnswer);
    if (strAnswer != "y" && strAnswer != "Y" && strAnswer != "yes") {
      oConsole.line(std::string(vecOld.empty() ? "not added" : "not replaced") +
                    ": nothing written");
      return 1;
    }
  }
  std::error_code oError;
  // The error is not tested here: if the directory could not be made, opening the new file in
  // replaceFile fails and that is reported.
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path(), oError);
  std::string strText;
  if (bExists) {
    // The same guarded reading as the module's: only a file it would read.
    const tagGuardedFile stOld = readGuardedFile(strPath, MAX_TRUST_FILE_BYTES);
    if (stOld.enResult != tagGuardedFile::Result::kRead) {
      oConsole.error("cannot read " + strPath + ": " + stOld.strWhy + ". Nothing written.");
      return 1;
    }
    strText = stOld.strText;
  }
  // Three cases: old pins are replaced in place, a camera without any pin gets its line at the
  // end, and one whose pin is already there leaves the text as it is for the old-tls step.
  if (!vecOld.empty()) {
    strText = replacedPins(strText, stCert, strLine);
  } else if (!bHasPin) {
    // A file that does not end its last line gets the end first.
    if (!strText.empty() && strText.back() != '\n') strText += '\n';
    strText += strLine + "\n";
  }
  if (bAddOldTls) {
    // Needed again for the case where no pin line was added: the text is then still as read and
    // may lack its last newline, which would join the two lines into one.
    if (!strText.empty() && strText.back() != '\n') strText += '\n';
    strText += strOldTlsLine + "\n";
  }
  std::string strWhy;
  if (!replaceFile(strPath, strText, strWhy)) {
    oConsole.error("cannot write " + strPath + ": " + strWhy + ". Nothing written.");
    return 1;
  }
  oConsole.line(std::string(vecOld.empty() ? "added to " : "replaced in ") + strPath +
                ": the module trusts this key for " + stCert.strHost + ":" +
                std::to_string(stCert.usPort) +
                (stCert.bOldTls ? ", with old TLS for that camera alone," : "") +
                " from its next fetch (a second at most)");
  return 0;
}

// Stays silent when the file is missing or plain() holds. A refused file gets one line and nothing
// more, because none of its lines are in force and their problems would only distract.
void printTrustState(CConsole& oConsole) {
  const tagTrustReading stReading = readTrust(trustFilePath());
  if (stReading.bMissing || stReading.plain()) return;
  const std::string& strPath = stReading.strPath;
  if (!stReading.strRefused.empty()) {
    oConsole.line("trust file " + strPath + " refused: " + cleanOutsideText(stReading.strRefused) +
                  ". The module trusts the system store alone.");
    return;
  }
  for (const tagTrustProblem& stProblem : stReading.stRules.vecProblems) {
    oConsole.line("trust file " + strPath + " line " + std::to_string(stProblem.uLine) + ": " +
                  stProblem.strWhat + ". The line counts for nothing.");
  }
  // Notes are printed without "counts for nothing", which is what sets them apart from the
  // problems above.
  for (const tagTrustProblem& stNote : stReading.stRules.vecNotes) {
    oConsole.line("trust file " + strPath + " line " + std::to_string(stNote.uLine) + ": " +
                  stNote.strWhat + ".");
  }
  for (const tagAuthorityFile& stFile : stReading.vecAuthorityFiles) {
    // Authority files that were read and held a certificate are passed over; only those that
    // contribute nothing are named, with the line that refers to them.
    if (stFile.strRefused.empty() && !stFile.bNoCertificate) continue;
    oConsole.line("trust file " + strPath + " line " + std::to_string(stFile.uLine) +
                  ": authority file " + cleanOutsideText(stFile.strPath) +
                  (stFile.bNoCertificate ? " holds no certificate that can be read"
                                         : " refused: " + cleanOutsideText(stFile.strRefused)) +
                  ". The line counts for nothing.");
  }
}
