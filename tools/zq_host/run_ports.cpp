#include "run_ports.h"

#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "interrupt.h"
#include "url_text.h"
#include "wording.h"

namespace {

// How long an interrupted run waits for a port to finish its transfer
// before the summary is printed without it.
constexpr double INTERRUPT_GRACE_SECONDS = 1.5;
// A fetch shows its URL in the live block once it has run this long.
constexpr double SHOW_WAIT_AFTER_SECONDS = 0.5;

// 1572864 bytes give "1.50 MiB".
std::string mebibytes(uint64_t ullBytes) {
  char acText[32];
  snprintf(acText, sizeof(acText), "%.2f MiB", static_cast<double>(ullBytes) / (1024.0 * 1024.0));
  return acText;
}

std::string progressLine(const CPortRunner& oRunner) {
  // The time keeps moving while a slow camera holds a fetch. Pictures are
  // those received, as the summary counts them; failures are the errors.
  char acLine[200];
  snprintf(acLine, sizeof(acLine), "port %-4u %4llu/%-4zu %-8s  %10s  %16s  %s  %7.1f s",
           static_cast<unsigned>(oRunner.port()),
           static_cast<unsigned long long>(oRunner.pictures()), oRunner.jobCount(),
           oRunner.jobCount() == 1 ? "picture" : "pictures", mebibytes(oRunner.bytes()).c_str(),
           counted(oRunner.packets(), "packet").c_str(), counted(oRunner.errors(), "error").c_str(),
           oRunner.seconds());
  std::string strLine = acLine;
  double dWaiting = 0;
  const std::string strUrl = oRunner.waitingFor(dWaiting);
  if (!strUrl.empty() && dWaiting >= SHOW_WAIT_AFTER_SECONDS) {
    char acWait[32];
    snprintf(acWait, sizeof(acWait), " (%.1f s)", dWaiting);
    strLine += "  waiting for " + strUrl + acWait;
  }
  return strLine;
}

// Column widths must agree with the heading in printSummary(). Pictures and jobs are joined first,
// so that "3/4" is aligned as one field.
std::string tableRow(const tagPortSummary& stRow) {
  char acRow[200];
  snprintf(acRow, sizeof(acRow), "%-6s %9s %9llu %12llu %9.3f %9.1f %7llu", stRow.strPort.c_str(),
           (std::to_string(stRow.ullPictures) + "/" + std::to_string(stRow.ullJobs)).c_str(),
           static_cast<unsigned long long>(stRow.ullPackets),
           static_cast<unsigned long long>(stRow.ullBytes), stRow.dSeconds, stRow.mibPerSecond(),
           static_cast<unsigned long long>(stRow.ullErrors));
  return acRow;
}

tagRunTotals totalsOf(const std::vector<std::unique_ptr<CPortRunner>>& vecRunners, double dWall,
                      bool bInterrupted) {
  tagRunTotals stTotals;
  tagPortSummary stAll;
  stAll.strPort = "all";
  stAll.dSeconds = dWall;
  for (const auto& pRunner : vecRunners) {
    tagPortSummary stRow;
    stRow.strPort = std::to_string(pRunner->port());
    stRow.ullPictures = pRunner->pictures();
    stRow.ullJobs = pRunner->jobCount();
    stRow.ullPackets = pRunner->packets();
    stRow.ullBytes = pRunner->bytes();
    stRow.dSeconds = pRunner->seconds();
    stRow.ullErrors = pRunner->errors();
    if (bInterrupted) {
      stRow.ullCutOff = pRunner->unfinished();
      stTotals.ullNotBegun += pRunner->jobCount() - pRunner->begun();
    }
    stAll.ullCutOff += stRow.ullCutOff;
    stAll.ullPictures += stRow.ullPictures;
    stAll.ullJobs += stRow.ullJobs;
    stAll.ullPackets += stRow.ullPackets;
    stAll.ullBytes += stRow.ullBytes;
    stAll.ullErrors += stRow.ullErrors;
    stTotals.vecSummary.push_back(stRow);
    for (tagJobResult& stResult : pRunner->results()) {
      stTotals.vecResults.push_back(std::move(stResult));
    }
  }
  stTotals.vecSummary.push_back(stAll);
  stTotals.ullJobs = stAll.ullJobs;
  stTotals.ullPictures = stAll.ullPictures;
  stTotals.ullErrors = stAll.ullErrors;
  stTotals.ullCutOff = stAll.ullCutOff;
  stTotals.bInterrupted = bInterrupted;
  return stTotals;
}

void printSummary(CConsole& oConsole, const tagRunTotals& stTotals) {
  oConsole.line("");
  if (stTotals.bInterrupted) {
    // Neither pictures nor errors: what the interrupt stopped on its way,
    // and what it stopped before it began.
    oConsole.line("interrupted: the summary so far; " + counted(stTotals.ullCutOff, "picture") +
                  " cut off, " + std::to_string(stTotals.ullNotBegun) + " not begun");
  }
  oConsole.line("port    pictures   packets        bytes   seconds     MiB/s  errors");
  for (const tagPortSummary& stRow : stTotals.vecSummary) oConsole.line(tableRow(stRow));
}

}  // namespace

// 3145728 bytes in 2 s give 1.5; a port that never started has 0 seconds and gives 0 instead of
// dividing by it.
double tagPortSummary::mibPerSecond() const {
  return dSeconds > 0 ? static_cast<double>(ullBytes) / (1024.0 * 1024.0) / dSeconds : 0.0;
}

tagRunTotals runPorts(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
                      const std::map<uint32_t, std::vector<tagPortJob>>& mapJobs,
                      const tagPortOptions& stOptions,
                      const std::function<void(const tagRunTotals&)>& fnFinish) {
  std::vector<std::unique_ptr<CPortRunner>> vecRunners;
  for (const auto& oEntry : mapJobs) {
    vecRunners.push_back(std::make_unique<CPortRunner>(oModule, oEvents, oConsole, oEntry.first,
                                                       oEntry.second, stOptions));
  }
  // The dump prints every packet: a live block under it would only flicker.
  if (!stOptions.bDump) {
    oConsole.startLive([&vecRunners] {
      std::vector<std::string> vecLines;
      for (const auto& pRunner : vecRunners) vecLines.push_back(progressLine(*pRunner));
      return vecLines;
    });
  }
  const auto oStart = std::chrono::steady_clock::now();
  std::mutex oDoneMutex;
  std::condition_variable oDone;
  size_t uDone = 0;
  std::vector<std::thread> vecThreads;
  for (const auto& pRunner : vecRunners) {
    vecThreads.emplace_back([&oRunner = *pRunner, &oDoneMutex, &oDone, &uDone] {
      oRunner.run();
      {
        std::lock_guard<std::mutex> oLock(oDoneMutex);
        ++uDone;
      }
      oDone.notify_all();
    });
  }
  CInterrupt* const pInterrupt = stOptions.pInterrupt;
  bool bAllDone = true;
  if (pInterrupt != nullptr) {
    // The interrupt does not wake this wait; a look every tenth of a
    // second is soon enough for a person.
    std::unique_lock<std::mutex> oLock(oDoneMutex);
    while (!oDone.wait_for(oLock, std::chrono::milliseconds(100),
                           [&] { return uDone == vecRunners.size(); })) {
      if (!pInterrupt->requested()) continue;
      bAllDone = oDone.wait_for(oLock, std::chrono::duration<double>(INTERRUPT_GRACE_SECONDS),
                                [&] { return uDone == vecRunners.size(); });
      break;
    }
  }
  const double dWall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
  if (!bAllDone) {
    // A port is still inside a transfer that only the module's time limits
    // end: report what is done and leave without waiting for it.
    oConsole.stopLive();
    tagRunTotals stTotals = totalsOf(vecRunners, dWall, true);
    printSummary(oConsole, stTotals);
    if (fnFinish) fnFinish(stTotals);
    fflush(stdout);
    fflush(stderr);
    _exit(pInterrupt->exitCode());
  }
  for (std::thread& oThread : vecThreads) oThread.join();
  oConsole.stopLive();
  tagRunTotals stTotals = totalsOf(
      vecRunners,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count(),
      pInterrupt != nullptr && pInterrupt->requested());
  printSummary(oConsole, stTotals);
  if (fnFinish) fnFinish(stTotals);
  return stTotals;
}
