// zq-host: a host program for the image source module. It loads the module
// with dlopen, as a media framework does, and drives filters on one thread
// per port: fetch pictures from URLs, push picture files, dump the packet
// headers, or run the self-contained demo.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console.h"
#include "demo.h"
#include "host_module.h"
#include "module_events.h"
#include "port_runner.h"
#include "run_ports.h"
#include "url_text.h"
#include "zq_platform_control.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const EXIT_CODES_TEXT =
    "Exit codes: 0 every picture came out whole and matched, 1 a verification failure or an "
    "error (bad packet stream, no picture from a URL, a picture the module refused or dropped, "
    "the default module that does not load), 2 bad usage (unknown option, missing file, bad "
    "value, a --module that does not load or lacks an export).";

struct tagCommonArgs {
  std::string strModule;
  std::string strLogLevel;
  std::string strOutDir;
  uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
};

struct tagSourceArgs {
  std::vector<std::string> vecItems;  // URLs or files
  uint32_t ulPort = 1;                // fetch
  unsigned uPorts = 1;                // push
};

void addOutputOptions(CLI::App& oCommand, tagCommonArgs& stCommon) {
  oCommand.add_option("--out", stCommon.strOutDir,
                      "Folder to write every received picture to (created if missing)");
  oCommand.add_option("--capacity", stCommon.ulCapacity,
                      "Bytes of the buffer handed to readDataPacket: more than 20; 2044 or "
                      "more gives full packets of 2024 payload bytes")
      ->check(CLI::Range(PACKET_HEAD_LEN + 1, 1u << 24))
      ->capture_default_str();
}

CLI::App* addFetch(CLI::App& oParent, tagCommonArgs& stCommon, tagSourceArgs& stSource) {
  CLI::App* pFetch = oParent.add_subcommand(
      "fetch", "Fetch one picture from each URL on one port, one URL after the other");
  pFetch->add_option("URL", stSource.vecItems,
                     "http:// or https:// URL, user:password@ allowed (never printed)")
      ->required();
  pFetch->add_option("--port", stSource.ulPort, "Port identifier of the filter")
      ->capture_default_str();
  addOutputOptions(*pFetch, stCommon);
  pFetch->footer(EXIT_CODES_TEXT);
  return pFetch;
}

CLI::App* addPush(CLI::App& oParent, tagCommonArgs& stCommon, tagSourceArgs& stSource) {
  CLI::App* pPush = oParent.add_subcommand(
      "push", "Push picture files with sendDataPacket and check each against its file");
  pPush->add_option("FILE", stSource.vecItems, "Picture file, shorter than 2 MiB")->required();
  pPush->add_option("--ports", stSource.uPorts,
                    "Number of ports (1..N); the files are dealt out to them in turn")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
  addOutputOptions(*pPush, stCommon);
  pPush->footer(EXIT_CODES_TEXT);
  return pPush;
}

// Missing or unreadable input files: one line each, and false.
bool readFiles(CConsole& oConsole, const std::vector<std::string>& vecPaths,
               std::vector<std::shared_ptr<const std::string>>& vecBytes) {
  bool bAll = true;
  for (const std::string& strPath : vecPaths) {
    struct stat stInfo;
    if (stat(strPath.c_str(), &stInfo) != 0) {
      oConsole.error(strPath + ": no such file");
      bAll = false;
      continue;
    }
    if (!S_ISREG(stInfo.st_mode)) {
      oConsole.error(strPath + ": not a regular file");
      bAll = false;
      continue;
    }
    std::ifstream oFile(strPath, std::ios::binary);
    auto pBytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(oFile),
                                                std::istreambuf_iterator<char>());
    if (!oFile.good() && !oFile.eof()) {
      oConsole.error(strPath + ": cannot be read");
      bAll = false;
      continue;
    }
    vecBytes.push_back(std::move(pBytes));
  }
  return bAll;
}

std::string baseName(const std::string& strPath) {
  return std::filesystem::path(strPath).filename().string();
}

std::string numbered(uint32_t ulPort, size_t uJob, const std::string& strName) {
  char acPrefix[48];
  snprintf(acPrefix, sizeof(acPrefix), "port%u-%03zu-", static_cast<unsigned>(ulPort), uJob + 1);
  return acPrefix + strName;
}

std::map<uint32_t, std::vector<tagPortJob>> fetchJobs(const tagSourceArgs& stSource) {
  std::map<uint32_t, std::vector<tagPortJob>> mapJobs;
  std::vector<tagPortJob>& vecJobs = mapJobs[stSource.ulPort];
  for (const std::string& strUrl : stSource.vecItems) {
    tagPortJob stJob;
    stJob.enKind = tagPortJob::Kind::kFetch;
    stJob.strUrl = strUrl;
    stJob.strLabel = maskUrl(strUrl);
    stJob.strOutName = numbered(stSource.ulPort, vecJobs.size(), fileNameOfUrl(strUrl));
    vecJobs.push_back(std::move(stJob));
  }
  return mapJobs;
}

std::map<uint32_t, std::vector<tagPortJob>> pushJobs(
    const tagSourceArgs& stSource, const std::vector<std::shared_ptr<const std::string>>& vecBytes) {
  std::map<uint32_t, std::vector<tagPortJob>> mapJobs;
  for (size_t i = 0; i < stSource.vecItems.size(); ++i) {
    const uint32_t ulPort = static_cast<uint32_t>(i % stSource.uPorts) + 1;
    std::vector<tagPortJob>& vecJobs = mapJobs[ulPort];
    tagPortJob stJob;
    stJob.enKind = tagPortJob::Kind::kPush;
    stJob.strLabel = stSource.vecItems[i];
    stJob.pBytes = vecBytes[i];
    stJob.strOutName = numbered(ulPort, vecJobs.size(), baseName(stSource.vecItems[i]));
    vecJobs.push_back(std::move(stJob));
  }
  return mapJobs;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App oApp{
      "zq-host: loads the image source module as a media host does and drives its filters, "
      "one thread per port."};
  oApp.require_subcommand(1);
  oApp.footer(EXIT_CODES_TEXT);
  tagCommonArgs stCommon;
  oApp.add_option("--module", stCommon.strModule,
                  "Module to load (default: libzq_image_source.so in " ZQ_MODULEDIR_FROM_BINDIR
                  " from zq-host, else in ../lib)");
  oApp.add_option("--log-level", stCommon.strLogLevel,
                  "Module log lines on stderr from this level up: debug, info, warn, error, off "
                  "(default: $ZQ_LOG_LEVEL, else info)")
      ->check([](const std::string& strLevel) {
        return zqPlatformParseLogLevel(strLevel.c_str()) < 0
                   ? std::string("expected debug, info, warn, error or off")
                   : std::string();
      });

  tagSourceArgs stFetch;
  tagSourceArgs stPush;
  tagSourceArgs stDumpFetch;
  tagSourceArgs stDumpPush;
  CLI::App* pFetch = addFetch(oApp, stCommon, stFetch);
  CLI::App* pPush = addPush(oApp, stCommon, stPush);
  CLI::App* pDump = oApp.add_subcommand(
      "dump", "As fetch or push, and print every packet header field by field with its 20 bytes");
  pDump->require_subcommand(1);
  pDump->footer(EXIT_CODES_TEXT);
  CLI::App* pDumpFetch = addFetch(*pDump, stCommon, stDumpFetch);
  CLI::App* pDumpPush = addPush(*pDump, stCommon, stDumpPush);
  tagDemoOptions stDemo;
  CLI::App* pDemo = oApp.add_subcommand(
      "demo",
      "Make sample PNG pictures, serve half over HTTP on 127.0.0.1 and push the others, on "
      "several ports at once; check every picture byte for byte and end with a summary");
  pDemo->add_option("--out", stDemo.strOutDir, "Folder for the samples and received pictures")
      ->capture_default_str();
  pDemo->add_option("--ports", stDemo.uPorts, "Ports to run at once")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
  pDemo->add_option("--rounds", stDemo.uRounds, "Times every sample is sent")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  pDemo->footer(EXIT_CODES_TEXT);
  // Options of the program may follow a sub-command.
  for (CLI::App* pCommand : {pFetch, pPush, pDump, pDumpFetch, pDumpPush, pDemo}) {
    pCommand->fallthrough();
  }

  try {
    oApp.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return oApp.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return oApp.exit(e);
  } catch (const CLI::ParseError& e) {
    oApp.exit(e);
    return EXIT_USAGE;
  }

  CConsole oConsole;
  if (!stCommon.strLogLevel.empty()) {
    zqPlatformSetLogThreshold(zqPlatformParseLogLevel(stCommon.strLogLevel.c_str()));
  }

  const bool bDump = pDump->parsed();
  const tagSourceArgs& stSource = pFetch->parsed()      ? stFetch
                                  : pPush->parsed()     ? stPush
                                  : pDumpFetch->parsed() ? stDumpFetch
                                                         : stDumpPush;
  const bool bFetch = pFetch->parsed() || pDumpFetch->parsed();
  std::vector<std::shared_ptr<const std::string>> vecBytes;
  if (!pDemo->parsed()) {
    if (!bFetch && !readFiles(oConsole, stSource.vecItems, vecBytes)) return EXIT_USAGE;
    if (!stCommon.strOutDir.empty()) {
      std::error_code oError;
      std::filesystem::create_directories(stCommon.strOutDir, oError);
      if (oError) {
        oConsole.error("cannot create " + stCommon.strOutDir + ": " + oError.message());
        return EXIT_USAGE;
      }
    }
  }

  // The sink is in place before the module says anything.
  CModuleEvents oEvents;
  CHostModule oModule;
  std::string strError;
  const std::string strModule =
      stCommon.strModule.empty() ? defaultModulePath() : stCommon.strModule;
  if (!oModule.load(strModule, strError)) {
    oConsole.error(strError);
    return stCommon.strModule.empty() ? EXIT_FAILED : EXIT_USAGE;
  }

  if (pDemo->parsed()) {
    stDemo.stPort.ulCapacity = stCommon.ulCapacity;
    return runDemo(oModule, oEvents, oConsole, stDemo);
  }
  tagPortOptions stOptions;
  stOptions.ulCapacity = stCommon.ulCapacity;
  stOptions.strOutDir = stCommon.strOutDir;
  stOptions.bDump = bDump;
  const auto mapJobs = bFetch ? fetchJobs(stSource) : pushJobs(stSource, vecBytes);
  const tagRunTotals stTotals = runPorts(oModule, oEvents, oConsole, mapJobs, stOptions);
  if (!stOptions.strOutDir.empty() && stTotals.ullPictures > 0) {
    oConsole.line("pictures written to " + stOptions.strOutDir + "/");
  }
  return stTotals.ullErrors == 0 && stTotals.ullPictures == stTotals.ullJobs ? EXIT_OK
                                                                             : EXIT_FAILED;
}
