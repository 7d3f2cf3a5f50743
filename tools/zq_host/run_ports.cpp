#include "run_ports.h"

#include <stdio.h>

#include <memory>
#include <string>
#include <thread>

#include "console.h"

namespace {

std::string mebibytes(uint64_t ullBytes) {
  char acText[32];
  snprintf(acText, sizeof(acText), "%.2f MiB", static_cast<double>(ullBytes) / (1024.0 * 1024.0));
  return acText;
}

std::string progressLine(const CPortRunner& oRunner) {
  // The time keeps moving while a slow camera holds a fetch.
  char acLine[160];
  snprintf(acLine, sizeof(acLine),
           "port %-4u %4llu/%-4zu pictures  %10s  %8llu packets  %llu errors  %7.1f s",
           static_cast<unsigned>(oRunner.port()),
           static_cast<unsigned long long>(oRunner.settled()), oRunner.jobCount(),
           mebibytes(oRunner.bytes()).c_str(), static_cast<unsigned long long>(oRunner.packets()),
           static_cast<unsigned long long>(oRunner.errors()), oRunner.seconds());
  return acLine;
}

std::string tableRow(const std::string& strPort, uint64_t ullPictures, uint64_t ullJobs,
                     uint64_t ullPackets, uint64_t ullBytes, double dSeconds, uint64_t ullErrors) {
  const double dRate =
      dSeconds > 0 ? static_cast<double>(ullBytes) / (1024.0 * 1024.0) / dSeconds : 0.0;
  char acRow[200];
  snprintf(acRow, sizeof(acRow), "%-6s %9s %9llu %12llu %9.3f %9.1f %7llu", strPort.c_str(),
           (std::to_string(ullPictures) + "/" + std::to_string(ullJobs)).c_str(),
           static_cast<unsigned long long>(ullPackets), static_cast<unsigned long long>(ullBytes),
           dSeconds, dRate, static_cast<unsigned long long>(ullErrors));
  return acRow;
}

}  // namespace

tagRunTotals runPorts(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
                      const std::map<uint32_t, std::vector<tagPortJob>>& mapJobs,
                      const tagPortOptions& stOptions) {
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
  {
    std::vector<std::thread> vecThreads;
    for (const auto& pRunner : vecRunners) {
      vecThreads.emplace_back([&oRunner = *pRunner] { oRunner.run(); });
    }
    for (std::thread& oThread : vecThreads) oThread.join();
  }
  const double dWall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
  oConsole.stopLive();

  tagRunTotals stTotals;
  uint64_t ullPackets = 0;
  uint64_t ullBytes = 0;
  oConsole.line("");
  oConsole.line("port    pictures   packets        bytes   seconds     MiB/s  errors");
  for (const auto& pRunner : vecRunners) {
    oConsole.line(tableRow(std::to_string(pRunner->port()), pRunner->pictures(),
                           pRunner->jobCount(), pRunner->packets(), pRunner->bytes(),
                           pRunner->seconds(), pRunner->errors()));
    stTotals.ullJobs += pRunner->jobCount();
    stTotals.ullPictures += pRunner->pictures();
    stTotals.ullErrors += pRunner->errors();
    ullPackets += pRunner->packets();
    ullBytes += pRunner->bytes();
  }
  oConsole.line(tableRow("all", stTotals.ullPictures, stTotals.ullJobs, ullPackets, ullBytes,
                         dWall, stTotals.ullErrors));
  return stTotals;
}
