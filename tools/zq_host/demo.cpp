/*
 * Runs the module end to end against pictures the program makes itself. Each sample is generated,
 * written to disk and read back, and those shared bytes are both what the loopback server hands
 * out and what the jobs carry as the expected picture. The jobs are sorted into one list per port,
 * and runPorts works through them and calls back with the totals so far to rewrite the contact
 * sheet. The final totals decide the exit code. The server is a local of runDemo, so it lives
 * until runPorts has returned and the fetch jobs' URLs stay valid.
 */
#include "demo.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "console.h"
#include "contact_sheet.h"
#include "interrupt.h"
#include "demo_server.h"
#include "png_sample.h"
#include "run_ports.h"
#include "wording.h"

namespace {

// One row of the table below. The row's index matters too: it is the first argument of
// makeSamplePng and gives the sample its file name.
struct tagSampleShape {
  uint32_t uWidth;
  uint32_t uHeight;
  unsigned uNoise;
};

// From a single packet (1x1) to about 1.8 MiB (heavy noise), so the run
// covers one-packet pictures, short last packets and the large ones.
const tagSampleShape SAMPLE_SHAPES[] = {
    {1, 1, 0},       {32, 24, 0},    {64, 48, 8},     {120, 90, 0},
    {160, 120, 16},  {200, 150, 4},  {320, 240, 0},   {320, 240, 32},
    {400, 300, 8},   {480, 360, 24}, {512, 384, 0},   {640, 480, 16},
    {640, 480, 64},  {720, 540, 40}, {800, 600, 96},  {780, 780, 255}};

// Index 0 gives sample-01.png. The name is at once the file on disk, the server's key and the tail
// of the received file's name, so all of them must get it from here.
std::string sampleName(size_t uIndex) {
  char acName[32];
  snprintf(acName, sizeof(acName), "sample-%02zu.png", uIndex + 1);
  return acName;
}

// A failed open leaves the stream in a failed state in which write() does nothing, so the one test
// at the end covers a path that cannot be opened as well.
bool writeFile(const std::string& strPath, const std::string& strBytes) {
  std::ofstream oFile(strPath, std::ios::binary | std::ios::trunc);
  oFile.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
  return static_cast<bool>(oFile);
}

// Null means the file could not be opened; an empty file gives an empty string instead. The bytes
// are shared so that the server and the jobs of every round can hold them without a copy.
std::shared_ptr<const std::string> readFile(const std::string& strPath) {
  std::ifstream oFile(strPath, std::ios::binary);
  if (!oFile) return nullptr;
  auto pBytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(oFile),
                                              std::istreambuf_iterator<char>());
  return pBytes;
}

}  // namespace

int runDemo(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
            const tagDemoOptions& stOptions) {
  const std::string strSamples = stOptions.strOutDir + "/samples";
  const std::string strReceived = stOptions.strOutDir + "/received";
  std::error_code oError;
  std::filesystem::create_directories(strSamples, oError);
  // Skipped after a failure, since a second call that succeeds would clear the first one's error.
  if (!oError) std::filesystem::create_directories(strReceived, oError);
  if (oError) {
    oConsole.error("cannot create " + stOptions.strOutDir + ": " + oError.message());
    return 1;
  }

  // The samples go to disk first: pushed pictures are read back from their
  // files, as a user would push them, and served ones are the same bytes.
  std::map<std::string, std::shared_ptr<const std::string>> mapServed;
  std::vector<std::shared_ptr<const std::string>> vecSamples;
  const size_t uCount = sizeof(SAMPLE_SHAPES) / sizeof(SAMPLE_SHAPES[0]);
  for (size_t i = 0; i < uCount; ++i) {
    const tagSampleShape& stShape = SAMPLE_SHAPES[i];
    const std::string strPath = strSamples + "/" + sampleName(i);
    const std::string strPng =
        makeSamplePng(static_cast<unsigned>(i), stShape.uWidth, stShape.uHeight, stShape.uNoise);
    // One bad sample ends the run: the job loop below indexes vecSamples by i and needs an entry
    // for every row of the table.
    if (strPng.empty() || !writeFile(strPath, strPng)) {
      oConsole.error("cannot make the sample picture " + strPath);
      return 1;
    }
    vecSamples.push_back(readFile(strPath));
    if (!vecSamples.back()) {
      oConsole.error("cannot read back " + strPath);
      return 1;
    }
    mapServed[sampleName(i)] = vecSamples.back();
  }

  CDemoServer oServer(mapServed);
  if (!oServer.listening()) {
    oConsole.error("cannot start the demo's HTTP server on 127.0.0.1");
    return 1;
  }
  oConsole.line("demo: " + counted(uCount, "sample picture") + " in " + strSamples +
                ", half served by " + oServer.url("") + ", half pushed, on " +
                counted(stOptions.uPorts, "port"));

  // Sample i goes to port i mod P; on each port the samples alternate
  // between fetched and pushed, so every port does both.
  std::map<uint32_t, std::vector<tagPortJob>> mapJobs;
  for (unsigned uRound = 1; uRound <= stOptions.uRounds; ++uRound) {
    for (size_t i = 0; i < uCount; ++i) {
      // uPorts must not be 0. With 4 ports, samples 0 to 3 go to ports 1 to 4 and are fetched (0 /
      // 4 = 0, even), samples 4 to 7 go to the same ports and are pushed (4 / 4 = 1, odd), and so
      // on.
      const uint32_t ulPort = static_cast<uint32_t>(i % stOptions.uPorts) + 1;
      tagPortJob stJob;
      stJob.pBytes = vecSamples[i];
      // Every round is checked; the first one is written out.
      if (uRound == 1) stJob.strOutName = "port" + std::to_string(ulPort) + "-" + sampleName(i);
      if ((i / stOptions.uPorts) % 2 == 0) {
        stJob.enKind = tagPortJob::Kind::kFetch;
        stJob.strUrl = oServer.url(sampleName(i));
        stJob.strLabel = "fetched " + sampleName(i);
      } else {
        stJob.enKind = tagPortJob::Kind::kPush;
        stJob.strLabel = "pushed " + sampleName(i);
      }
      mapJobs[ulPort].push_back(std::move(stJob));
    }
  }

  tagPortOptions stPort = stOptions.stPort;
  stPort.strOutDir = strReceived;
  // Over many rounds a line per picture would bury the live progress.
  stPort.bQuiet = stOptions.uRounds > 1;
  // A sheet that cannot be written prints an error but leaves the exit code alone, which rests on
  // the totals only.
  const tagRunTotals stTotals =
      runPorts(oModule, oEvents, oConsole, mapJobs, stPort, [&](const tagRunTotals& stSoFar) {
        std::string strError;
        if (!writeContactSheet(strReceived, "zq-host demo", stSoFar, strError)) {
          oConsole.error(strError);
        }
      });
  const std::string strSheet = "contact sheet " + strReceived + "/index.html";
  // Tested before the totals, so an interrupted run gives the signal's exit code even if there
  // were errors. Without a pInterrupt there is no signal to take a code from, and the totals
  // decide.
  if (stTotals.bInterrupted && stPort.pInterrupt != nullptr) {
    oConsole.line("demo: interrupted after " + std::to_string(stTotals.ullPictures) + " of " +
                  counted(stTotals.ullJobs, "picture") + "; " + strSheet);
    return stPort.pInterrupt->exitCode();
  }
  // Both conditions are needed: 15 pictures out of 16 jobs is a failure even when no error was
  // counted.
  if (stTotals.ullErrors == 0 && stTotals.ullPictures == stTotals.ullJobs) {
    oConsole.line("demo: all " + counted(stTotals.ullPictures, "picture") +
                  " matched byte for byte; received pictures in " + strReceived + "/, " +
                  strSheet);
    return 0;
  }
  oConsole.line("demo: FAILED: " + std::to_string(stTotals.ullPictures) + " of " +
                counted(stTotals.ullJobs, "picture") + " matched, " +
                counted(stTotals.ullErrors, "error"));
  return 1;
}
