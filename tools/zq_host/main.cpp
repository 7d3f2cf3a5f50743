// zq-host: a host program for the image source module. It loads the module
// with dlopen, as a media framework does, and drives filters on one thread
// per port: fetch pictures from URLs, push picture files, check a camera,
// dump the packet headers, or run the self-contained demo.
#include <stdlib.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "check.h"
#include "console.h"
#include "contact_sheet.h"
#include "demo.h"
#include "host_module.h"
#include "interrupt.h"
#include "module_events.h"
#include "port_runner.h"
#include "trust.h"
#include "trust_command.h"
#include "run_ports.h"
#include "url_text.h"
#include "usage_errors.h"
#include "wording.h"
#include "zq_platform_control.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Footer of the help pages built here. Its numbers are typed by hand, so they have to change
// together with the constants above; 130 and 143 are not among those, since they come from
// CInterrupt::exitCode().
const char* const EXIT_CODES_TEXT =
    "Exit codes: 0 every picture came out whole and matched, 1 a verification failure or an "
    "error (bad packet stream, no picture from a URL, an answer that is not a picture, a "
    "picture the module refused or dropped, the default module that does not load), 2 bad "
    "usage (unknown option, missing file, bad value, a --module that does not load or lacks "
    "an export), 130 interrupted by Ctrl-C (143 by SIGTERM), after the summary so far.";

// Thrown by --version from inside the parser, before it asks for a
// sub-command.
struct tagVersionAsked {};

// One instance is bound to the program's own options and to the output options of fetch, push,
// check and both forms of dump. The default capacity is a 20-byte header plus 2024 payload bytes,
// the 2044 that the help names.
struct tagCommonArgs {
  std::string strModule;
  std::string strLogLevel;
  int iVerbose = 0;
  std::string strOutDir;
  uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
};

// Each command that takes URLs or files binds an instance of its own, and main() picks the one
// whose command was parsed. A field that a command has no option for keeps its default.
struct tagSourceArgs {
  std::vector<std::string> vecItems;  // URLs or files
  uint32_t ulPort = 1;                // fetch, check
  unsigned uPorts = 1;                // push
};

// A range check whose text reads as plain words, as the help gives it.
template <typename T>
CLI::Validator within(T tLow, T tHigh) {
  const std::string strRange = std::to_string(tLow) + " to " + std::to_string(tHigh);
  // Both ends are allowed. The lambda copies the bounds and the text because it runs during the
  // parse, long after this function has returned. An empty result accepts the value, any other
  // text is the complaint: within(1u, 64u) answers "65" with "expected a whole number from 1 to
  // 64, not 65".
  return CLI::Validator(
      [tLow, tHigh, strRange](std::string& strValue) {
        T tValue{};
        if (!CLI::detail::lexical_cast(strValue, tValue) || tValue < tLow || tValue > tHigh) {
          return "expected a whole number from " + strRange + ", not " + strValue;
        }
        return std::string();
      },
      "");
}

// The options write straight into stCommon when the command line is parsed, so it must outlive the
// parser's run. The smallest capacity is one byte more than the header, 20 + 1 = 21, which leaves
// room for payload; the largest, 1u << 24, is the 16777216 of the help text.
void addOutputOptions(CLI::App& oCommand, tagCommonArgs& stCommon) {
  oCommand.add_option("--out", stCommon.strOutDir,
                      "Folder to write every received picture to, with index.html, a page "
                      "showing them all (created if missing)")
      ->type_name("DIR");
  oCommand.add_option("--capacity", stCommon.ulCapacity,
                      "Bytes of the buffer handed to readDataPacket, 21 to 16777216 (default "
                      "2044, which gives full packets of 2024 payload bytes)")
      ->type_name("BYTES")
      ->check(within<uint32_t>(PACKET_HEAD_LEN + 1, 1u << 24));
}

void addPortId(CLI::App& oCommand, tagSourceArgs& stSource, const char* pcText) {
  // --port reads as a TCP port to someone with a camera URL; it stays as
  // the old spelling.
  oCommand.add_option("--port-id,--port", stSource.ulPort, pcText)->type_name("N");
}

// Called once for the program and once for dump, each time with a different stSource, so that
// "fetch" and "dump fetch" take the same options without sharing their URLs or port.
CLI::App* addFetch(CLI::App& oParent, tagCommonArgs& stCommon, tagSourceArgs& stSource) {
  CLI::App* pFetch = oParent.add_subcommand(
      "fetch", "Fetch one picture from each URL on one port, one URL after the other");
  pFetch->add_option("URL", stSource.vecItems,
                     "http:// or https:// URL, user:password@ allowed (never printed)")
      ->required();
  addPortId(*pFetch, stSource, "Port identifier of the filter, any 32-bit number (default 1)");
  addOutputOptions(*pFetch, stCommon);
  pFetch->footer(EXIT_CODES_TEXT);
  return pFetch;
}

CLI::App* addPush(CLI::App& oParent, tagCommonArgs& stCommon, tagSourceArgs& stSource) {
  CLI::App* pPush = oParent.add_subcommand(
      "push", "Push picture files with sendDataPacket and check each against its file");
  pPush->add_option("FILE", stSource.vecItems, "Picture file, shorter than 2 MiB")->required();
  pPush->add_option("--ports", stSource.uPorts,
                    "Number of ports, 1 to 64 (default 1); the files are dealt out to ports 1 "
                    "to N in turn")
      ->type_name("N")
      ->check(within(1u, 64u));
  addOutputOptions(*pPush, stCommon);
  pPush->footer(EXIT_CODES_TEXT);
  return pPush;
}

CLI::App* addCheck(CLI::App& oParent, tagCommonArgs& stCommon, tagSourceArgs& stSource,
                   tagCheckOptions& stCheck) {
  CLI::App* pCheck = oParent.add_subcommand(
      "check",
      "Fetch from each camera URL as a host does and show where the time went, what came "
      "back and what the picture is; then the spread of the latency and what to try for "
      "each failure");
  pCheck->add_option("URL", stSource.vecItems,
                     "http:// or https:// URL, user:password@ allowed (never printed); each "
                     "URL on a port of its own")
      ->required();
  addPortId(*pCheck, stSource,
            "Port identifier of the first URL's filter, the next URL's is one more (default 1)");
  pCheck->add_option("--repeat", stCheck.uRepeat,
                     "Pictures to fetch from each URL, 1 to 100000 (default 1)")
      ->type_name("N")
      ->check(within(1u, 100000u));
  pCheck->add_option("--interval", stCheck.dIntervalSeconds,
                     "Seconds from the start of one fetch to the start of the next, 0 to 86400 "
                     "(default 1)")
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](std::string& strValue) {
            double dValue = -1;
            // Written as !(dValue >= 0) and not as dValue < 0, because a NaN compares false either
            // way and would pass the second form.
            if (!CLI::detail::lexical_cast(strValue, dValue) || !(dValue >= 0) ||
                dValue > 86400) {
              return "expected seconds from 0 to 86400, not " + strValue;
            }
            return std::string();
          },
          ""));
  addOutputOptions(*pCheck, stCommon);
  pCheck->footer(EXIT_CODES_TEXT);
  return pCheck;
}

// Missing or unreadable input files: one line each, and false.
bool readFiles(CConsole& oConsole, const std::vector<std::string>& vecPaths,
               std::vector<std::shared_ptr<const std::string>>& vecBytes) {
  // A bad file is reported and skipped, so one run names all of them. It adds nothing to vecBytes,
  // whose indexes therefore match those of vecPaths only when the result is true; pushJobs()
  // relies on that match.
  bool bAll = true;
  for (const std::string& strPath : vecPaths) {
    struct stat stInfo;
    if (stat(strPath.c_str(), &stInfo) != 0) {
      oConsole.error(strPath + ": no such file");
      bAll = false;
      continue;
    }
    // stat() follows symbolic links, so a link to a picture passes. A named pipe is turned away
    // before the open below, which could otherwise wait for a writer.
    if (!S_ISREG(stInfo.st_mode)) {
      oConsole.error(strPath + ": not a regular file");
      bAll = false;
      continue;
    }
    std::ifstream oFile(strPath, std::ios::binary);
    auto pBytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(oFile),
                                                std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and leave its state flags alone, so what
    // this test sees is a failed open, such as one for lack of permission.
    if (!oFile.good() && !oFile.eof()) {
      oConsole.error(strPath + ": cannot be read");
      bAll = false;
      continue;
    }
    vecBytes.push_back(std::move(pBytes));
  }
  return bAll;
}

// "a/b/c.png" gives "c.png", so a received copy lands in the output folder itself, whatever folder
// its source was in.
std::string baseName(const std::string& strPath) {
  return std::filesystem::path(strPath).filename().string();
}

// uJob counts from 0 and the name from 1: port 3, job 0 and "a.png" give "port3-001-a.png". The
// prefix differs for each port and position, so two inputs with the same base name do not
// overwrite each other. Three digits are a minimum, and job 1000 simply takes four.
std::string numbered(uint32_t ulPort, size_t uJob, const std::string& strName) {
  char acPrefix[48];
  snprintf(acPrefix, sizeof(acPrefix), "port%u-%03zu-", static_cast<unsigned>(ulPort), uJob + 1);
  return acPrefix + strName;
}

std::map<uint32_t, std::vector<tagPortJob>> fetchJobs(const tagSourceArgs& stSource) {
  std::map<uint32_t, std::vector<tagPortJob>> mapJobs;
  // All URLs go into this one list, in the order given. Its size before each push_back is the
  // index of the job being made, which is what numbered() expects.
  std::vector<tagPortJob>& vecJobs = mapJobs[stSource.ulPort];
  for (const std::string& strUrl : stSource.vecItems) {
    tagPortJob stJob;
    stJob.enKind = tagPortJob::Kind::kFetch;
    stJob.strUrl = strUrl;
    // strUrl keeps the address as given, for the fetch itself; the label takes the masked form, in
    // line with the help's word that user:password@ is not printed.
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
    // Deals the files out in turn: five files on two ports go to ports 1, 2, 1, 2, 1, and port 1's
    // are numbered 001 to 003. The option's range check keeps uPorts at 1 or more, so the
    // remainder is defined. With fewer files than ports, the ports left over get no entry in the
    // map.
    const uint32_t ulPort = static_cast<uint32_t>(i % stSource.uPorts) + 1;
    std::vector<tagPortJob>& vecJobs = mapJobs[ulPort];
    tagPortJob stJob;
    stJob.enKind = tagPortJob::Kind::kPush;
    stJob.strLabel = stSource.vecItems[i];
    // Needs vecBytes to hold one entry per item in the same order, so this may run only after
    // readFiles() returned true. The bytes are shared, not copied.
    stJob.pBytes = vecBytes[i];
    stJob.strOutName = numbered(ulPort, vecJobs.size(), baseName(stSource.vecItems[i]));
    vecJobs.push_back(std::move(stJob));
  }
  return mapJobs;
}


// The versions, of the module --module names if given (else the default
// one), which is loaded and has its five exports resolved as a host would:
// a file that does not load, or lacks an export, is no module to name a
// version for, and fails with the exit code of a module that does not
// load.
int printVersion(const std::string& strGiven) {
  const std::string strModule =
      strGiven.empty() ? std::filesystem::path(defaultModulePath()).lexically_normal().string()
                       : strGiven;
  std::string strError;
  CHostModule oModule;
  // open() and not load(): the exports are resolved but the initialiser is not called, so the
  // destructor has nothing to release.
  if (!oModule.open(strModule, strError)) {
    CConsole().error(strError);
    // A path the user typed counts as bad usage, while a default module that does not load is a
    // failure of the installation. main() makes the same distinction after load().
    return strGiven.empty() ? EXIT_FAILED : EXIT_USAGE;
  }
  const std::string strVersion = moduleVersion(strModule);
  printf("zq-host %s\n", ZQ_VERSION);
  printf("module %s (%s)\n", strVersion.empty() ? "version unknown" : strVersion.c_str(),
         strModule.c_str());
  printf("libcurl %s\n", curl_version_info(CURLVERSION_NOW)->version);
  return EXIT_OK;
}

// The threshold of the module's lines on stderr: off unless asked for with
// -v, --log-level or ZQ_LOG_LEVEL, so that by default only zq-host's own
// lines show. The reasons of failures come through the log sink either way.
void setModuleLogLevel(const tagCommonArgs& stCommon) {
  // --log-level wins over -v, and -v over ZQ_LOG_LEVEL. With the variable set and neither option
  // given, no branch runs and the threshold is left as it is.
  if (!stCommon.strLogLevel.empty()) {
    zqPlatformSetLogThreshold(zqPlatformParseLogLevel(stCommon.strLogLevel.c_str()));
  } else if (stCommon.iVerbose > 0) {
    zqPlatformSetLogThreshold(stCommon.iVerbose > 1 ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO);
  } else if (getenv("ZQ_LOG_LEVEL") == nullptr) {
    // One step above the highest level, so that even error lines stay below the threshold.
    zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);
  }
}

// index.html in strDir for the run, unless nothing was written there.
void writeSheet(CConsole& oConsole, const std::string& strDir, const std::string& strTitle,
                const tagRunTotals& stTotals) {
  if (strDir.empty()) return;
  std::string strError;
  // A sheet that cannot be written is reported, but nothing is returned, so it does not alter the
  // exit code of the run.
  if (!writeContactSheet(strDir, strTitle, stTotals, strError)) oConsole.error(strError);
}

}  // namespace

// Works in stages whose order matters: declare the options, parse them, block the signals, check
// files and output folder, load the module, run the chosen command. Each stage returns its own
// exit code on failure, so bad arguments end the program before the module is loaded. The trust
// command leaves before that stage and demo right after it; fetch, push and both forms of dump
// share the code at the end.
int main(int argc, char** argv) {
  const std::string strDefaultModule =
      std::filesystem::path(defaultModulePath()).lexically_normal().string();
  CLI::App oApp{
      "zq-host: loads the image source module as a media host does and drives its filters, "
      "one thread per port."};
  oApp.require_subcommand(1);
  oApp.footer(EXIT_CODES_TEXT);
  tagCommonArgs stCommon;
  // --module comes first: the parser stores options in this order, so
  // that --version, which stops it, sees the module named with it.
  oApp.add_option("--module", stCommon.strModule,
                  "Module to load (default " + defaultModuleText() + ")")
      ->type_name("PATH");
  oApp.add_flag_function(
      "--version", [](int64_t) { throw tagVersionAsked{}; },
      "Print the version of zq-host, of the module it loads (--module, else the default; "
      "loaded and its five exports resolved, as a host would) and of libcurl");
  oApp.add_flag("-v,--verbose", stCommon.iVerbose,
                "Show the module's own log lines on stderr from info up; -vv from debug up");
  oApp.add_option("--log-level", stCommon.strLogLevel,
                  "Show the module's own log lines on stderr from this level up: debug, info, "
                  "warn, error or off (default $ZQ_LOG_LEVEL, else off)")
      ->type_name("LEVEL")
      ->check(CLI::Validator(
          [](std::string& strLevel) {
            // A negative level means the word is unknown. Words refused here never reach
            // setModuleLogLevel(), which parses the text again without a check.
            return zqPlatformParseLogLevel(strLevel.c_str()) < 0
                       ? std::string("expected debug, info, warn, error or off, not ") + strLevel
                       : std::string();
          },
          ""));

  tagSourceArgs stFetch;
  tagSourceArgs stPush;
  tagSourceArgs stCheckSource;
  tagSourceArgs stDumpFetch;
  tagSourceArgs stDumpPush;
  tagCheckOptions stCheck;
  CLI::App* pFetch = addFetch(oApp, stCommon, stFetch);
  CLI::App* pPush = addPush(oApp, stCommon, stPush);
  CLI::App* pCheck = addCheck(oApp, stCommon, stCheckSource, stCheck);
  CLI::App* pDump = oApp.add_subcommand(
      "dump", "As fetch or push, and print every packet header field by field with its 20 bytes");
  pDump->require_subcommand(1);
  pDump->footer(EXIT_CODES_TEXT);
  CLI::App* pDumpFetch = addFetch(*pDump, stCommon, stDumpFetch);
  CLI::App* pDumpPush = addPush(*pDump, stCommon, stDumpPush);
  tagTrustArgs stTrust;
  CLI::App* pTrust = addTrust(oApp, stTrust);
  tagDemoOptions stDemo;
  CLI::App* pDemo = oApp.add_subcommand(
      "demo",
      "Make sample PNG pictures, serve half over HTTP on 127.0.0.1 and push the others, on "
      "several ports at once; check every picture byte for byte and end with a summary and "
      "a page showing them all");
  pDemo->add_option("--out", stDemo.strOutDir,
                    "Folder for the samples and received pictures (default zq-host-demo)")
      ->type_name("DIR");
  pDemo->add_option("--ports", stDemo.uPorts, "Ports to run at once, 1 to 64 (default 4)")
      ->type_name("N")
      ->check(within(1u, 64u));
  pDemo->add_option("--rounds", stDemo.uRounds,
                    "Times every sample is sent, 1 to 100000 (default 1)")
      ->type_name("N")
      ->check(within(1u, 100000u));
  pDemo->footer(EXIT_CODES_TEXT);
  // Options of the program may follow a sub-command.
  for (CLI::App* pCommand :
       {pFetch, pPush, pCheck, pTrust, pDump, pDumpFetch, pDumpPush, pDemo}) {
    // Falling through goes one level at a time: in "dump fetch URL -v" the inner fetch hands -v to
    // dump and dump hands it to the program, so both levels need the setting.
    pCommand->fallthrough();
  }

  // An unknown sub-command is named, where the parser would only say that
  // an argument was not expected.
  std::string strFirst;
  if (reportUnknownSubcommand(argc, argv, strFirst)) return EXIT_USAGE;

  try {
    // The parser reports everything by exception. Its help requests are ParseErrors too, so their
    // handlers have to stand before the general one, or --help would end as bad usage.
    oApp.parse(argc, argv);
  } catch (const tagVersionAsked&) {
    return printVersion(stCommon.strModule);
  } catch (const CLI::CallForHelp& e) {
    return oApp.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return oApp.exit(e);
  } catch (const CLI::ParseError& e) {
    reportParseError(oApp, e, argc, argv, strFirst);
    return EXIT_USAGE;
  }

  // Before any other thread exists, so that they all leave the signals to it.
  CInterrupt oInterrupt;
  CConsole oConsole;
  setModuleLogLevel(stCommon);
  // The trust file needs no module.
  if (pTrust->parsed()) return runTrust(oConsole, stTrust.strUrl, stTrust.bYes, std::cin);

  const bool bDump = pDump->parsed();
  // The last choice also covers demo, for which stSource stays unused: the steps that read it are
  // skipped or come after demo has returned.
  const tagSourceArgs& stSource = pFetch->parsed()       ? stFetch
                                  : pPush->parsed()      ? stPush
                                  : pCheck->parsed()     ? stCheckSource
                                  : pDumpFetch->parsed() ? stDumpFetch
                                                         : stDumpPush;
  const bool bFetch = pFetch->parsed() || pDumpFetch->parsed();
  std::vector<std::shared_ptr<const std::string>> vecBytes;
  if (!pDemo->parsed()) {
    // Just push and dump push have files to read. For the other commands vecItems holds URLs,
    // which stat() would report as missing.
    if (!bFetch && !pCheck->parsed() && !readFiles(oConsole, stSource.vecItems, vecBytes)) {
      return EXIT_USAGE;
    }
    if (!stCommon.strOutDir.empty()) {
      std::error_code oError;
      std::filesystem::create_directories(stCommon.strOutDir, oError);
      // create_directories() returns false for a folder that already exists, so the error code
      // decides and not the result.
      if (oError) {
        oConsole.error("cannot create " + stCommon.strOutDir + ": " + oError.message());
        return EXIT_USAGE;
      }
    }
  }

  // The sink is in place before the module says anything.
  CModuleEvents oEvents;
  // Declared after oEvents and so destroyed before it: the release call in the module's destructor
  // runs while the sink still exists.
  CHostModule oModule;
  std::string strError;
  const std::string strModule = stCommon.strModule.empty() ? strDefaultModule : stCommon.strModule;
  if (!oModule.load(strModule, strError)) {
    oConsole.error(strError);
    return stCommon.strModule.empty() ? EXIT_FAILED : EXIT_USAGE;
  }

  if (pDemo->parsed()) {
    // demo has no --capacity option and neither has the program itself, so this passes on the
    // default of 2044. Its output folder comes from its own --out, not from stCommon.
    stDemo.stPort.ulCapacity = stCommon.ulCapacity;
    stDemo.stPort.pInterrupt = &oInterrupt;
    return runDemo(oModule, oEvents, oConsole, stDemo);
  }
  tagPortOptions stOptions;
  stOptions.ulCapacity = stCommon.ulCapacity;
  stOptions.strOutDir = stCommon.strOutDir;
  stOptions.bDump = bDump;
  stOptions.pInterrupt = &oInterrupt;
  // What the module will make of its trust file, whenever it is not plain.
  if (pCheck->parsed() || bFetch) printTrustState(oConsole);
  if (pCheck->parsed()) {
    // check is given the bare URLs instead of prepared jobs, with the first port number to start
    // from, and its result is the exit code.
    stCheck.vecUrls = stSource.vecItems;
    stCheck.ulFirstPort = stSource.ulPort;
    stCheck.stPort = stOptions;
    return runCheck(oModule, oEvents, oConsole, stCheck);
  }
  const auto mapJobs = bFetch ? fetchJobs(stSource) : pushJobs(stSource, vecBytes);
  const std::string strTitle = bFetch ? "zq-host fetch" : "zq-host push";
  const tagRunTotals stTotals =
      runPorts(oModule, oEvents, oConsole, mapJobs, stOptions, [&](const tagRunTotals& stSoFar) {
        writeSheet(oConsole, stOptions.strOutDir, strTitle, stSoFar);
      });
  if (!stOptions.strOutDir.empty()) {
    size_t uWritten = 0;
    // Adds 1 for each result that has a file name. A job that wrote nothing has an empty one and
    // adds 0, so the line below can speak of no picture at all and still point to the contact
    // sheet.
    for (const tagJobResult& stResult : stTotals.vecResults) uWritten += !stResult.strFile.empty();
    oConsole.line((uWritten == 0 ? std::string("no picture written to ")
                                 : counted(uWritten, "picture") + " written to ") +
                  stOptions.strOutDir + "/, contact sheet " + stOptions.strOutDir +
                  "/index.html");
  }
  // Comes before the success test, so an interrupted run reports its signal even if errors were
  // counted: 128 + 2 = 130 for SIGINT, 128 + 15 = 143 for SIGTERM.
  if (stTotals.bInterrupted) return oInterrupt.exitCode();
  // A camera whose key changed gets check's explanation, not libcurl's words alone.
  if (bFetch) explainChangedKeys(oConsole, stSource.vecItems, stTotals.vecResults);
  // Both conditions are needed: four jobs with three pictures and no counted error still exit with
  // 1, because one job brought nothing.
  return stTotals.ullErrors == 0 && stTotals.ullPictures == stTotals.ullJobs ? EXIT_OK
                                                                             : EXIT_FAILED;
}
