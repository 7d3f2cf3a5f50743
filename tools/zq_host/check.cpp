/*
 * Looks closely at a list of cameras by fetching each URL several times and printing what every
 * fetch brought. runCheck turns the URLs into one queue of jobs per port and hands the queues to
 * runPorts with two callbacks. The first prints a row, and at times a hint, as a result arrives;
 * the second prints latency, certificate and trust lines from the totals and writes the contact
 * sheet. Both callbacks work on runCheck's locals by reference, so they may run only while
 * runCheck does. Try counters and given hints are shared between results under oTryMutex.
 */
#include "check.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>

#include "check_hints.h"
#include "console.h"
#include "contact_sheet.h"
#include "interrupt.h"
#include "run_ports.h"
#include "trust.h"
#include "url_text.h"
#include "wording.h"

namespace {


// The titles sit over the columns that row() lays out with its own widths and gaps, so a width
// changed there has to be changed here and in UNITS too.
const char* const HEADER =
    "port  try  status  lookup  connect      tls  1st byte    total  conn  HTTP  auth asked/used"
    "     content-type      picture              bytes";
const char* const UNITS =
    "                       ms       ms       ms        ms       ms";

// Eight is the least width, not a limit: 12.34 gives four spaces and "12.3", while a value of a
// million or more makes the row wider.
std::string ms(double dValue) {
  char acText[24];
  snprintf(acText, sizeof(acText), "%8.1f", dValue);
  return acText;
}

// Gives exactly uWidth bytes: "ab" at 4 is padded to "ab  ", "abcdef" is cut to "abc~", the tilde
// marking the cut. uWidth must be at least 1, because uWidth - 1 would wrap round at 0.
std::string fit(const std::string& strText, size_t uWidth) {
  if (strText.size() <= uWidth) return strText + std::string(uWidth - strText.size(), ' ');
  return strText.substr(0, uWidth - 1) + "~";
}

std::string row(const tagJobResult& stResult, unsigned uTry) {
  char acStart[32];
  // A status of 0 or less prints as "-", so that a fetch without an HTTP answer still fills its
  // column.
  snprintf(acStart, sizeof(acStart), "%4u %4u  %6s", static_cast<unsigned>(stResult.ulPort),
           uTry, stResult.lStatus > 0 ? std::to_string(stResult.lStatus).c_str() : "-");
  std::string strRow = acStart;
  const tagFetchReport& stReport = stResult.stReport;
  if (stResult.bHasReport) {
    strRow += ms(stReport.dLookupMs) + " " + ms(stReport.dConnectMs) + " " + ms(stReport.dTlsMs) +
              "  " + ms(stReport.dFirstByteMs) + " " + ms(stReport.dTotalMs) + "  " +
              fit(connectionWord(stReport), 4) + "  " +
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
  // The end of the row depends on the outcome alone, not on the report: a failed fetch that has a
  // report still shows its times before the reason.
  if (stResult.enState == tagJobResult::State::kPicture) {
    char acBytes[24];
    snprintf(acBytes, sizeof(acBytes), "%9llu", static_cast<unsigned long long>(stResult.ullBytes));
    strRow += "  " + fit(describePicture(stResult.stInfo), 18) + " " + acBytes;
  } else {
    strRow += "  FAILED: " + stResult.strReason;
  }
  return strRow;
}

// Takes the vector by value because it sorts it. The vector must not be empty, or uMid - 1 would
// index before its start. For 40, 10, 30, 20 uMid is 2 and the result is (20 + 30) / 2 = 25; for
// three values it is the one at index 1.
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
    // One picture without a report turns this off for the whole port, since the figures then mix
    // two clocks and can't all be called libcurl's total.
    bReported &= stResult.bHasReport;
  }
  // min_element and median below need at least one value.
  if (vecMs.empty()) {
    oConsole.line(strPortLabel + ": no picture, so no latency");
    return;
  }
  char acLine[200];
  // The first count is of pictures, the second of all results passed in: 3 pictures in 5 fetches
  // read as "latency over 3 of 5 fetches".
  snprintf(acLine, sizeof(acLine), "%s: latency over %zu of %s (%s): min %.1f ms, median %.1f ms, "
           "max %.1f ms",
           strPortLabel.c_str(), vecMs.size(), counted(vecResults.size(), "fetch", "fetches").c_str(),
           bReported ? "libcurl's total" : "from the naming of the URL to the last packet",
           *std::min_element(vecMs.begin(), vecMs.end()), median(vecMs),
           *std::max_element(vecMs.begin(), vecMs.end()));
  oConsole.line(acLine);
}

// Prints the first certificate found and stops, so a port gets one line at most. The state is not
// looked at: a failed fetch whose report names a subject serves as well.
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

}  // namespace

int runCheck(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
             const tagCheckOptions& stOptions) {
  std::map<uint32_t, std::vector<tagPortJob>> mapJobs;
  std::map<uint32_t, std::string> mapUrls;
  for (size_t i = 0; i < stOptions.vecUrls.size(); ++i) {
    // Every URL has a port of its own, counted up from ulFirstPort: with 5, the third URL runs on
    // port 7.
    const uint32_t ulPort = stOptions.ulFirstPort + static_cast<uint32_t>(i);
    mapUrls[ulPort] = stOptions.vecUrls[i];
    for (unsigned uTry = 0; uTry < stOptions.uRepeat; ++uTry) {
      tagPortJob stJob;
      stJob.enKind = tagPortJob::Kind::kFetch;
      stJob.strUrl = stOptions.vecUrls[i];
      // The label is what gets printed, so it is masked; strUrl stays whole because the fetch
      // needs it.
      stJob.strLabel = maskUrl(stJob.strUrl);
      if (!stOptions.stPort.strOutDir.empty()) {
        char acPrefix[48];
        // All tries of a URL share one file name, and the port and try number in front keep them
        // apart: the second try on port 3 starts with "port3-002-".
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
  // On a terminal a failure shows once, as its row; piped, stderr has its
  // line too, for whoever reads only that.
  stPort.bFailureInRow = oConsole.isTerminal();
  std::mutex oTryMutex;
  std::map<uint32_t, unsigned> mapTries;
  std::map<uint32_t, std::set<std::string>> mapHints;  // each port's hints given so far
  stPort.fnOnResult = [&](const tagJobResult& stResult) {
    unsigned uTry = 0;
    std::string strHint;
    {
      std::lock_guard<std::mutex> oLock(oTryMutex);
      // Tries are numbered in the order their results arrive, starting at 1. A job that was not
      // run takes a number too, but gets no hint.
      uTry = ++mapTries[stResult.ulPort];
      if (stResult.enState != tagJobResult::State::kNotRun) {
        strHint = hintFor(stResult, mapUrls.at(stResult.ulPort));
        // insert() reports false when this port has already been given the same text, and the hint
        // is then dropped. Another port still gets it, as each has its own set.
        if (!strHint.empty() && !mapHints[stResult.ulPort].insert(strHint).second) strHint.clear();
      }
    }
    oConsole.line(row(stResult, uTry));
    // Under the row it belongs to, the first time the port needs it.
    if (!strHint.empty()) {
      oConsole.line("port " + std::to_string(stResult.ulPort) + ": what to try: " + strHint);
    }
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
        // The totals hold the results of all ports in one list. Jobs that were not run are left
        // out here, so they don't count among the fetches in the latency line.
        if (stResult.ulPort == oEntry.first && stResult.enState != tagJobResult::State::kNotRun) {
          vecPort.push_back(stResult);
        }
      }
      const std::string strPortLabel = "port " + std::to_string(oEntry.first);
      printLatency(oConsole, strPortLabel, vecPort);
      printTls(oConsole, strPortLabel, vecPort);
      printTrust(oConsole, strPortLabel, oEntry.second, vecPort);
      for (const tagPortSummary& stRow : stSoFar.vecSummary) {
        // The summary names its ports as text, hence the conversion before comparing.
        if (stRow.strPort == std::to_string(oEntry.first) && stRow.ullCutOff > 0) {
          oConsole.line(strPortLabel + ": " +
                        counted(stRow.ullCutOff, "fetch", "fetches") + " cut off by the interrupt");
        }
      }
    }
    if (!stPort.strOutDir.empty()) {
      oConsole.line("contact sheet: " + stPort.strOutDir + "/index.html");
    }
  };
  const tagRunTotals stTotals = runPorts(oModule, oEvents, oConsole, mapJobs, stPort, fnReport);
  // An interrupt decides the exit code ahead of the counts, which are incomplete by then.
  if (stTotals.bInterrupted && stPort.pInterrupt != nullptr) return stPort.pInterrupt->exitCode();
  // Both tests are needed: three jobs with two pictures and no error still give 1.
  return stTotals.ullErrors == 0 && stTotals.ullPictures == stTotals.ullJobs ? 0 : 1;
}
