#include "check.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>

#include "console.h"
#include "contact_sheet.h"
#include "interrupt.h"
#include "loggable_url.h"
#include "run_ports.h"
#include "url_text.h"
#include "wording.h"

namespace {

// libcurl's codes for the failures that have hints of their own.
constexpr long CURL_RESOLVE = 6;
constexpr long CURL_CONNECT = 7;
constexpr long CURL_TOO_LARGE = 23;
constexpr long CURL_TIMEOUT = 28;
constexpr long CURL_TLS_CONNECT = 35;
constexpr long CURL_EMPTY_REPLY = 52;
constexpr long CURL_RECV = 56;
constexpr long CURL_PEER_VERIFY = 60;
constexpr long CURL_CA_FILE = 77;

const char* const HEADER =
    "port  try  status  lookup  connect      tls  1st byte    total  conn  HTTP  auth asked/used"
    "     content-type      picture              bytes";
const char* const UNITS =
    "                       ms       ms       ms        ms       ms";

std::string ms(double dValue) {
  char acText[24];
  snprintf(acText, sizeof(acText), "%8.1f", dValue);
  return acText;
}

std::string fit(const std::string& strText, size_t uWidth) {
  if (strText.size() <= uWidth) return strText + std::string(uWidth - strText.size(), ' ');
  return strText.substr(0, uWidth - 1) + "~";
}

std::string row(const tagJobResult& stResult, unsigned uTry) {
  char acStart[32];
  snprintf(acStart, sizeof(acStart), "%4u %4u  %6s", static_cast<unsigned>(stResult.ulPort),
           uTry, stResult.lStatus > 0 ? std::to_string(stResult.lStatus).c_str() : "-");
  std::string strRow = acStart;
  const tagFetchReport& stReport = stResult.stReport;
  if (stResult.bHasReport) {
    strRow += ms(stReport.dLookupMs) + " " + ms(stReport.dConnectMs) + " " + ms(stReport.dTlsMs) +
              "  " + ms(stReport.dFirstByteMs) + " " + ms(stReport.dTotalMs) + "  " +
              fit(stReport.bNewConnection ? "new" : "kept", 4) + "  " +
              fit(stReport.strHttpVersion, 4) + "  " +
              fit((stReport.strAuthOffered.empty() ? "-" : stReport.strAuthOffered) + "/" +
                      (stReport.strAuthUsed.empty() ? "-" : stReport.strAuthUsed),
                  18) +
              "  " + fit(stReport.strContentType.empty() ? "-" : stReport.strContentType, 16);
  } else {
    // A module without the report line: zq-host's own clock only.
    strRow += "       -        -        -         - " + ms(stResult.dMs) + "  " + fit("-", 4) +
              "  " + fit("-", 4) + "  " + fit("-", 18) + "  " + fit("-", 16);
  }
  if (stResult.enState == tagJobResult::State::kPicture) {
    char acBytes[24];
    snprintf(acBytes, sizeof(acBytes), "%9llu", static_cast<unsigned long long>(stResult.ullBytes));
    strRow += "  " + fit(describePicture(stResult.stInfo), 18) + " " + acBytes;
  } else {
    strRow += "  FAILED: " + stResult.strReason;
  }
  return strRow;
}

double median(std::vector<double> vecValues) {
  std::sort(vecValues.begin(), vecValues.end());
  const size_t uMid = vecValues.size() / 2;
  return vecValues.size() % 2 ? vecValues[uMid] : (vecValues[uMid - 1] + vecValues[uMid]) / 2;
}

void printLatency(CConsole& oConsole, const std::string& strPortLabel,
                  const std::vector<tagJobResult>& vecResults) {
  std::vector<double> vecMs;
  bool bReported = true;
  for (const tagJobResult& stResult : vecResults) {
    if (stResult.enState != tagJobResult::State::kPicture) continue;
    vecMs.push_back(stResult.bHasReport ? stResult.stReport.dTotalMs : stResult.dMs);
    bReported &= stResult.bHasReport;
  }
  if (vecMs.empty()) {
    oConsole.line(strPortLabel + ": no picture, so no latency");
    return;
  }
  char acLine[200];
  snprintf(acLine, sizeof(acLine), "%s: latency over %zu of %s (%s): min %.1f ms, median %.1f ms, "
           "max %.1f ms",
           strPortLabel.c_str(), vecMs.size(), counted(vecResults.size(), "fetch", "fetches").c_str(),
           bReported ? "libcurl's total" : "from the naming of the URL to the last packet",
           *std::min_element(vecMs.begin(), vecMs.end()), median(vecMs),
           *std::max_element(vecMs.begin(), vecMs.end()));
  oConsole.line(acLine);
}

void printTls(CConsole& oConsole, const std::string& strPortLabel,
              const std::vector<tagJobResult>& vecResults) {
  for (const tagJobResult& stResult : vecResults) {
    const tagFetchReport& stReport = stResult.stReport;
    if (!stResult.bHasReport || stReport.strSubject.empty()) continue;
    oConsole.line(strPortLabel + ": " + stReport.strTlsVersion + ", certificate subject \"" +
                  stReport.strSubject + "\", issuer \"" + stReport.strIssuer + "\", expires \"" +
                  stReport.strExpires + "\"");
    return;
  }
}

// "Digest or Basic" names a scheme the module answers.
bool answerable(const std::string& strSchemes) {
  return strSchemes.find("Basic") != std::string::npos ||
         strSchemes.find("Digest") != std::string::npos;
}

std::string unauthorisedHint(const tagJobResult& stResult, const tagUrlParts& stUrl) {
  std::string strAsked = stResult.bHasReport ? stResult.stReport.strAuthOffered : "";
  if (strAsked.empty()) strAsked = stResult.stFailure.strAsked;
  if (strAsked.empty()) {
    return "The camera refused the request without naming an authentication scheme: it may "
           "want a login through its web page, or a key in the URL (see its manual).";
  }
  if (!stUrl.bCredentials) {
    return "No password: the camera asks for " + strAsked +
           " authentication and the URL carries no user name and password. Put them in the "
           "URL as " + stUrl.strScheme + "://USER:PASSWORD@" + stUrl.strHostPort +
           "/... (zq-host and the module never print them).";
  }
  if (!answerable(strAsked)) {
    return "Wrong scheme: the camera asks for " + strAsked +
           " authentication, and the module answers only Basic and Digest. Switch the "
           "camera's HTTP authentication to Digest (or Basic over HTTPS).";
  }
  std::string strUsed = stResult.bHasReport ? stResult.stReport.strAuthUsed : "";
  return "Wrong user name or password: the camera asked for " + strAsked +
         " authentication" + (strUsed.empty() ? "" : ", got " + strUsed + " credentials,") +
         " and refused them. Check both; in the URL, characters such as @ : / # % ? in a "
         "password must be written percent-encoded (@ as %40, : as %3A, # as %23).";
}

std::string tlsHint(const tagJobResult& stResult) {
  const std::string& strWhy = stResult.stFailure.strText;
  if (strWhy.find("expired") != std::string::npos) {
    return "Expired certificate: the camera's certificate is past its end date. Renew it on "
           "the camera (or set the camera's clock if it is far off).";
  }
  if (strWhy.find("subject name") != std::string::npos ||
      strWhy.find("does not match") != std::string::npos) {
    return "The certificate names another host: use the host name the camera's certificate "
           "was made for in the URL, or give the camera a certificate for this name.";
  }
  return "Untrusted certificate: the camera's certificate is not signed by an authority this "
         "machine trusts (a self-signed camera is its own authority). To trust that authority "
         "on Debian, copy its certificate in PEM form to /usr/local/share/ca-certificates/"
         "NAME.crt and run `update-ca-certificates` as root; do not turn checking off.";
}

}  // namespace

std::string hintFor(const tagJobResult& stResult, const std::string& strUrl) {
  const tagUrlParts stUrl = urlPartsOf(strUrl);
  // Only what a log line would show of the URL: nothing of one not shown.
  const bool bShown = CLoggableUrl(strUrl).isShown();
  const std::string strWhere = bShown && !stUrl.strHostPort.empty() ? stUrl.strHostPort : "it";
  if (stResult.enState == tagJobResult::State::kFailed &&
      stResult.strReason.rfind("not a picture", 0) == 0) {
    return "Not a picture: the URL gives a page or text, not a picture. It is likely the "
           "camera's web page; its snapshot URL (often ending in .jpg or .cgi) is in the "
           "camera's manual or found by opening the page in a browser.";
  }
  switch (stResult.stFailure.lCurlCode) {
    case CURL_RESOLVE:
      return "Unknown host: the host name does not resolve. Check its spelling, or use the "
             "camera's IP address.";
    case CURL_CONNECT:
      return "Connection refused or unreachable: nothing accepts connections at " + strWhere +
             ". Check the address and the port (80 for http, 443 for https unless the camera "
             "says otherwise) and that the camera is on.";
    case CURL_TIMEOUT:
      return "Time-out: the camera did not answer, or too slowly, within the module's time "
             "limits. Check that the address is the camera's and that no firewall drops the "
             "packets; a camera that is busy may answer a later try (--repeat).";
    case CURL_TLS_CONNECT:
    case CURL_EMPTY_REPLY:
    case CURL_RECV:
      if (stUrl.strScheme == "https") {
        return "Wrong scheme? The TLS handshake failed: the camera may speak plain HTTP on "
               "this port. Try http:// (or the camera's HTTPS port).";
      }
      return "The connection broke off: the camera may speak HTTPS on this port. Try https://.";
    case CURL_PEER_VERIFY:
    case CURL_CA_FILE:
      return tlsHint(stResult);
    case CURL_TOO_LARGE:
      return "The answer is larger than the module takes: choose a smaller resolution or a "
             "stronger compression on the camera.";
    default:
      break;
  }
  switch (stResult.stFailure.lStatus) {
    case 400:
      return stUrl.strScheme == "http"
                 ? "Bad request: if the camera speaks HTTPS on this port, try https://."
                 : "Bad request: check the URL's path and parameters.";
    case 401:
      return unauthorisedHint(stResult, stUrl);
    case 403:
      return "Forbidden: the camera knows the user but does not let it see pictures. Give the "
             "user the right to view, or use another account.";
    case 404:
      return "No such path on the camera: look up its snapshot URL in its manual.";
    default:
      break;
  }
  return std::string();
}

int runCheck(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
             const tagCheckOptions& stOptions) {
  std::map<uint32_t, std::vector<tagPortJob>> mapJobs;
  std::map<uint32_t, std::string> mapUrls;
  for (size_t i = 0; i < stOptions.vecUrls.size(); ++i) {
    const uint32_t ulPort = stOptions.ulFirstPort + static_cast<uint32_t>(i);
    mapUrls[ulPort] = stOptions.vecUrls[i];
    for (unsigned uTry = 0; uTry < stOptions.uRepeat; ++uTry) {
      tagPortJob stJob;
      stJob.enKind = tagPortJob::Kind::kFetch;
      stJob.strUrl = stOptions.vecUrls[i];
      stJob.strLabel = maskUrl(stJob.strUrl);
      if (!stOptions.stPort.strOutDir.empty()) {
        char acPrefix[48];
        snprintf(acPrefix, sizeof(acPrefix), "port%u-%03u-", static_cast<unsigned>(ulPort),
                 uTry + 1);
        stJob.strOutName = acPrefix + fileNameOfUrl(stJob.strUrl);
      }
      mapJobs[ulPort].push_back(std::move(stJob));
    }
  }
  for (const auto& oEntry : mapUrls) {
    char acEvery[48] = "";
    if (stOptions.uRepeat > 1) {
      snprintf(acEvery, sizeof(acEvery), ", one every %g s", stOptions.dIntervalSeconds);
    }
    oConsole.line("port " + std::to_string(oEntry.first) + ": " + maskUrl(oEntry.second) + ", " +
                  counted(stOptions.uRepeat, "fetch", "fetches") + acEvery);
  }
  oConsole.line(HEADER);
  oConsole.line(UNITS);

  tagPortOptions stPort = stOptions.stPort;
  stPort.dIntervalSeconds = stOptions.dIntervalSeconds;
  std::mutex oTryMutex;
  std::map<uint32_t, unsigned> mapTries;
  stPort.fnOnResult = [&](const tagJobResult& stResult) {
    unsigned uTry = 0;
    {
      std::lock_guard<std::mutex> oLock(oTryMutex);
      uTry = ++mapTries[stResult.ulPort];
    }
    oConsole.line(row(stResult, uTry));
  };
  // Also when an interrupt ends the run with a port still in a transfer.
  auto fnReport = [&](const tagRunTotals& stSoFar) {
    std::string strError;
    if (!stPort.strOutDir.empty() &&
        !writeContactSheet(stPort.strOutDir, "zq-host check", stSoFar, strError)) {
      oConsole.error(strError);
    }
    oConsole.line("");
    for (const auto& oEntry : mapUrls) {
      std::vector<tagJobResult> vecPort;
      for (const tagJobResult& stResult : stSoFar.vecResults) {
        if (stResult.ulPort == oEntry.first && stResult.enState != tagJobResult::State::kNotRun) {
          vecPort.push_back(stResult);
        }
      }
      const std::string strPortLabel = "port " + std::to_string(oEntry.first);
      printLatency(oConsole, strPortLabel, vecPort);
      printTls(oConsole, strPortLabel, vecPort);
      std::set<std::string> setHints;
      for (const tagJobResult& stResult : vecPort) {
        if (stResult.enState != tagJobResult::State::kFailed) continue;
        const std::string strHint = hintFor(stResult, oEntry.second);
        if (!strHint.empty() && setHints.insert(strHint).second) {
          oConsole.line(strPortLabel + ": what to try: " + strHint);
        }
      }
    }
    if (!stPort.strOutDir.empty()) {
      oConsole.line("contact sheet: " + stPort.strOutDir + "/index.html");
    }
  };
  const tagRunTotals stTotals = runPorts(oModule, oEvents, oConsole, mapJobs, stPort, fnReport);
  if (stTotals.bInterrupted && stPort.pInterrupt != nullptr) return stPort.pInterrupt->exitCode();
  return stTotals.ullErrors == 0 && stTotals.ullPictures == stTotals.ullJobs ? 0 : 1;
}
