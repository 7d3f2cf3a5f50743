// zq-host run as a user runs it: its exit codes, the pictures it writes
// compared with what went in, its one-line errors, and the demo.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "camera_server.h"
#include "host_process.h"
#include "http_test_server.h"
#include "python_http_server.h"
#include "test_pictures.h"
#include "zq_source_filter.h"
#include "picture_compare.h"

namespace fs = std::filesystem;
using zqtest::CTempDir;
using zqtest::readWholeFile;
using zqtest::runZqHost;
using zqtest::tagRunResult;

namespace {

std::string patterned(size_t uSize, size_t uSalt) {
  std::string strBytes(uSize, '\0');
  for (size_t i = 0; i < uSize; ++i) strBytes[i] = zqtest::patternByte(i + uSalt * 7777);
  return strBytes;
}

// Output files of a run: name to bytes.
std::map<std::string, std::string> filesIn(const std::string& strDir) {
  std::map<std::string, std::string> mapFiles;
  for (const auto& oEntry : fs::directory_iterator(strDir)) {
    mapFiles[oEntry.path().filename().string()] = readWholeFile(oEntry.path().string());
  }
  return mapFiles;
}

// The pictures of an output folder, which also holds the run's contact
// sheet, index.html.
std::map<std::string, std::string> picturesIn(const std::string& strDir) {
  std::map<std::string, std::string> mapFiles = filesIn(strDir);
  EXPECT_EQ(mapFiles.count("index.html"), 1u) << "no contact sheet in " << strDir;
  mapFiles.erase("index.html");
  return mapFiles;
}

// The one stderr line that names strNeedle, which zq-host itself wrote.
std::string errorLine(const tagRunResult& stRun, const std::string& strNeedle) {
  size_t uPos = 0;
  while (uPos < stRun.strErr.size()) {
    size_t uEnd = stRun.strErr.find('\n', uPos);
    if (uEnd == std::string::npos) uEnd = stRun.strErr.size();
    const std::string strLine = stRun.strErr.substr(uPos, uEnd - uPos);
    if (strLine.rfind("zq-host: ", 0) == 0 && strLine.find(strNeedle) != std::string::npos) {
      return strLine;
    }
    uPos = uEnd + 1;
  }
  return std::string();
}

// True when a line of strText holds strStart and, after it, strPart.
bool hasLine(const std::string& strText, const std::string& strStart, const std::string& strPart) {
  size_t uPos = 0;
  while (uPos < strText.size()) {
    size_t uEnd = strText.find('\n', uPos);
    if (uEnd == std::string::npos) uEnd = strText.size();
    const std::string strLine = strText.substr(uPos, uEnd - uPos);
    // A redrawn line may begin with cursor control, so strStart is looked
    // for anywhere in the line.
    const size_t uStart = strLine.find(strStart);
    if (uStart != std::string::npos && strLine.find(strPart, uStart) != std::string::npos) {
      return true;
    }
    uPos = uEnd + 1;
  }
  return false;
}

}  // namespace

TEST(ZqHost, DemoVerifiesEveryPictureAndWritesOpenableImages) {
  CTempDir oDir;
  const tagRunResult stRun = runZqHost({"demo", "--out", "demo-out"}, oDir.path());
  ASSERT_EQ(stRun.iExitCode, 0) << stRun.strOut << stRun.strErr;
  EXPECT_NE(stRun.strOut.find("all 16 pictures matched byte for byte"), std::string::npos)
      << stRun.strOut;
  EXPECT_NE(stRun.strOut.find("all        16/16"), std::string::npos) << stRun.strOut;
  // Piped: plain lines, no terminal control.
  EXPECT_EQ(stRun.strOut.find('\x1b'), std::string::npos);

  const auto mapSamples = filesIn(oDir.path() + "/demo-out/samples");
  const auto mapReceived = picturesIn(oDir.path() + "/demo-out/received");
  ASSERT_EQ(mapSamples.size(), 16u);
  ASSERT_EQ(mapReceived.size(), 16u);
  std::map<std::string, int> mapPortsUsed;
  for (const auto& oReceived : mapReceived) {
    // "portN-sample-KK.png" holds sample-KK.png as it came out of port N.
    const size_t uDash = oReceived.first.find('-');
    ASSERT_NE(uDash, std::string::npos) << oReceived.first;
    const auto itSample = mapSamples.find(oReceived.first.substr(uDash + 1));
    ASSERT_NE(itSample, mapSamples.end()) << oReceived.first;
    EXPECT_EQ(oReceived.second, itSample->second) << oReceived.first;
    ++mapPortsUsed[oReceived.first.substr(0, uDash)];
  }
  EXPECT_EQ(mapPortsUsed.size(), 4u);
  for (const auto& oSample : mapSamples) {
    EXPECT_EQ(oSample.second.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << oSample.first;
    EXPECT_LT(oSample.second.size(), PICTURE_BUF_SIZE) << oSample.first;
  }
}

// On a terminal the demo keeps a live block of one line per port, redrawn
// in place, and still ends with the summary.
TEST(ZqHost, DemoOnATerminalShowsLiveProgressPerPort) {
  CTempDir oDir;
  const tagRunResult stRun =
      zqtest::runZqHostOnTerminal({"demo", "--out", "demo-out", "--rounds", "3"}, oDir.path());
  ASSERT_EQ(stRun.iExitCode, 0) << stRun.strOut;
  EXPECT_NE(stRun.strOut.find("\x1b[4A"), std::string::npos) << "no redraw of 4 port lines";
  for (const char* pcPort : {"1", "2", "3", "4"}) {
    // 16 samples, 3 rounds, 4 ports: 12 pictures each, in the block's
    // "port N   done/all pictures ..." line.
    EXPECT_TRUE(hasLine(stRun.strOut, std::string("port ") + pcPort + " ", "12/12   pictures"))
        << "port " << pcPort << "\n" << stRun.strOut;
  }
  EXPECT_NE(stRun.strOut.find("all 48 pictures matched byte for byte"), std::string::npos);
}

// Sizes around the packet and buffer bounds, more files than the queue
// has slots, on two ports and with buffers from the smallest up.
TEST(ZqHost, PushReturnsEveryFileByteForByte) {
  const size_t auSizes[] = {1, 2023, 2024, 2025, 4048, 100000, PICTURE_BUF_SIZE - 1};
  CTempDir oDir;
  std::vector<std::string> vecArgs{"push", "--ports", "2", "--out", "out"};
  std::map<std::string, std::string> mapInputs;
  size_t uSalt = 0;
  for (size_t uSize : auSizes) {
    const std::string strName = "size-" + std::to_string(uSize);
    mapInputs[strName] = patterned(uSize, ++uSalt);
    vecArgs.push_back(oDir.write(strName, mapInputs[strName]));
  }
  for (int i = 0; i < 30; ++i) {
    const std::string strName = "small-" + std::to_string(i);
    mapInputs[strName] = patterned(300 + i * 50, ++uSalt);
    vecArgs.push_back(oDir.write(strName, mapInputs[strName]));
  }

  for (const char* pcCapacity : {"2044", "4096", "333"}) {
    SCOPED_TRACE(pcCapacity);
    fs::remove_all(oDir.path() + "/out");
    std::vector<std::string> vecRun = vecArgs;
    vecRun.insert(vecRun.begin() + 1, {"--capacity", pcCapacity});
    const tagRunResult stRun = runZqHost(vecRun, oDir.path());
    ASSERT_EQ(stRun.iExitCode, 0) << stRun.strOut << stRun.strErr;
    EXPECT_EQ(stRun.strErr.find("zq-host: "), std::string::npos) << stRun.strErr;
    const auto mapOut = picturesIn(oDir.path() + "/out");
    ASSERT_EQ(mapOut.size(), mapInputs.size());
    for (const auto& oOut : mapOut) {
      // "portN-KKK-NAME"
      const std::string strName = oOut.first.substr(oOut.first.find('-', oOut.first.find('-') + 1) + 1);
      ASSERT_EQ(mapInputs.count(strName), 1u) << oOut.first;
      EXPECT_EQ(oOut.second, mapInputs[strName]) << oOut.first;
    }
  }
  // The smallest buffer gives one payload byte per packet.
  const std::string strOne = oDir.write("three", "abc");
  const tagRunResult stTiny = runZqHost({"push", "--capacity", "21", strOne}, oDir.path());
  ASSERT_EQ(stTiny.iExitCode, 0) << stTiny.strErr;
  EXPECT_NE(stTiny.strOut.find("3 bytes  3 packets"), std::string::npos) << stTiny.strOut;
}

TEST(ZqHost, FetchWritesEachPictureAndNeverShowsThePassword) {
  zqtest::CHttpTestServer oServer;
  const std::string strPicture = patterned(300000, 1);
  oServer.setPicture("snap.jpg", strPicture);
  const std::string strSecret = "s3cr3tPw";
  auto withUser = [&](const std::string& strPath) {
    return "http://viewer:" + strSecret + "@127.0.0.1:" + std::to_string(oServer.port()) +
           strPath;
  };
  CTempDir oDir;
  const tagRunResult stRun =
      runZqHost({"fetch", withUser("/pic/snap.jpg"), withUser("/status/404"),
                 withUser("/chunked/snap.jpg?token=" + strSecret), "--port", "9", "--out", "got",
                 "--log-level", "debug"},
                oDir.path());
  // The 404 is an error; the other two still come out whole.
  EXPECT_EQ(stRun.iExitCode, 1) << stRun.strOut << stRun.strErr;
  EXPECT_NE(errorLine(stRun, "HTTP 404"), "") << stRun.strErr;
  const auto mapOut = picturesIn(oDir.path() + "/got");
  ASSERT_EQ(mapOut.size(), 2u);
  EXPECT_TRUE(zqtest::samePicture(mapOut.at("port9-001-snap.jpg"), strPicture));
  EXPECT_TRUE(zqtest::samePicture(mapOut.at("port9-003-snap.jpg"), strPicture));
  EXPECT_EQ(stRun.strOut.find(strSecret), std::string::npos) << stRun.strOut;
  EXPECT_EQ(stRun.strErr.find(strSecret), std::string::npos) << stRun.strErr;
  EXPECT_NE(stRun.strOut.find("viewer:***@127.0.0.1"), std::string::npos) << stRun.strOut;
}

// The headers as they go out, byte for byte: a 2 MiB picture fetched (its
// first and last packet) and a 1-byte picture pushed second.
TEST(ZqHost, DumpPrintsTheHeaderBytes) {
  zqtest::CHttpTestServer oServer;
  CTempDir oDir;
  const tagRunResult stFetch = runZqHost(
      {"dump", "fetch", oServer.url("/bytes/" + std::to_string(PICTURE_BUF_SIZE))}, oDir.path());
  ASSERT_EQ(stFetch.iExitCode, 0) << stFetch.strErr;
  EXPECT_NE(stFetch.strOut.find("seq 1  index 0  first 1  last 0  code 6  head 7  payload 2024"
                                "  length 2044  | 00 00 00 00 00 00 00 00 02 06 00 00 00 07 E8 "
                                "07 01 00 00 00\n"),
            std::string::npos);
  EXPECT_NE(stFetch.strOut.find("seq 1  index 1036  first 0  last 1  code 6  head 7  payload 288"
                                "  length 308  | 00 00 00 00 00 00 00 00 80 06 0C 04 00 07 20 "
                                "01 01 00 00 00\n"),
            std::string::npos);
  EXPECT_NE(stFetch.strOut.find("2097152 bytes  1037 packets"), std::string::npos);

  const tagRunResult stPush = runZqHost(
      {"dump", "push", oDir.write("first", patterned(5000, 2)), oDir.write("second", "z")},
      oDir.path());
  ASSERT_EQ(stPush.iExitCode, 0) << stPush.strErr;
  EXPECT_NE(stPush.strOut.find("seq 2  index 0  first 1  last 1  code 6  head 7  payload 1  "
                               "length 21  | 00 00 00 00 00 00 00 00 82 06 00 00 00 07 01 00 "
                               "02 00 00 00\n"),
            std::string::npos)
      << stPush.strOut;
}

TEST(ZqHost, BadInputGetsOneLineAndItsExitCode) {
  CTempDir oDir;
  const std::string strSmall = oDir.write("small", "picture");
  const std::string strTooBig = oDir.write("too-big", patterned(PICTURE_BUF_SIZE, 3));
  zqtest::CHttpTestServer oServer;
  std::string strDeadUrl;
  {
    zqtest::CHttpTestServer oGone;  // a port that nobody listens on any more
    strDeadUrl = oGone.url("/pic/x");
  }
  struct tagCase {
    std::vector<std::string> vecArgs;
    int iExit;
    std::string strError;  // in a "zq-host: " line; empty for the parser's own text
  };
  const tagCase astCases[] = {
      {{"push", oDir.path() + "/missing.jpg"}, 2, "missing.jpg: no such file"},
      {{"push", strTooBig}, 1, "the module refuses pushed pictures of 2 MiB"},
      {{"fetch", strDeadUrl}, 1, "no picture: transfer failed"},
      {{"fetch", oServer.url("/bytes/" + std::to_string(PICTURE_BUF_SIZE + 1))},
       1,
       "no picture: the picture is larger than 2 MiB"},
      // libcurl's own words, its quotes shown as quotes, and what the module takes.
      {{"fetch", "ftp://127.0.0.1:1/x.jpg"},
       1,
       "Protocol \"ftp\" not supported or disabled in libcurl (libcurl error 1); the module "
       "fetches http:// and https:// URLs only"},
      {{"--module", oDir.path() + "/nothing.so", "push", strSmall}, 2, "cannot load module"},
      // --version loads the module named, in either order, and says so when it cannot.
      {{"--module", oDir.path() + "/nothing.so", "--version"}, 2, "cannot load module"},
      {{"--version", "--module", oDir.path() + "/nothing.so"}, 2, "cannot load module"},
      {{"--module", zqtest::platformLibraryPath(), "push", strSmall},
       2,
       "lacks the export GloalFilterInital"},
      {{"push", "--capacity", "20", strSmall}, 2, ""},
      {{"fetch"}, 2, ""},
      {{"push", "--no-such-option", strSmall}, 2, ""},
      {{}, 2, ""},
  };
  for (const tagCase& stCase : astCases) {
    std::string strTrace;
    for (const std::string& strArg : stCase.vecArgs) strTrace += strArg + " ";
    SCOPED_TRACE(strTrace);
    const tagRunResult stRun = runZqHost(stCase.vecArgs, oDir.path());
    EXPECT_EQ(stRun.iExitCode, stCase.iExit) << stRun.strOut << stRun.strErr;
    if (stCase.strError.empty()) {
      EXPECT_NE(stRun.strErr.find("--help"), std::string::npos) << stRun.strErr;
    } else {
      EXPECT_NE(errorLine(stRun, stCase.strError), "") << stRun.strErr;
    }
  }
}

// Against a camera that demands Digest: each picture's line gives the
// status, bytes and time; a refused password is a 401 that names the
// scheme; no password or secret value shows in any output or file name.
TEST(ZqHost, FetchFromADigestCameraReportsStatusAndHidesEverySecret) {
  zqtest::tagCameraOptions stOptions;
  stOptions.strAuth = "digest";
  stOptions.strPassword = "Dg5tSecret";
  stOptions.strPicture = patterned(120000, 2);
  zqtest::CCameraServer oCamera(stOptions);
  CTempDir oDir;
  const tagRunResult stRun =
      runZqHost({"fetch", oCamera.url("/snap.jpg;pwd=Dg5tSecret?channel=1&token=TkSecret",
                                      "admin:Dg5tSecret"),
                 oCamera.url("/snap.jpg", "admin:WrongSecret"), "--port", "4", "--out", "got",
                 "--log-level", "debug"},
                oDir.path());
  EXPECT_EQ(stRun.iExitCode, 1) << stRun.strOut << stRun.strErr;
  EXPECT_TRUE(hasLine(stRun.strOut, "port 4  picture 1  120000 bytes", " ms  HTTP 200  received"))
      << stRun.strOut;
  EXPECT_NE(errorLine(stRun, "HTTP 401; the camera asks for Digest"), "") << stRun.strErr;
  const auto mapOut = picturesIn(oDir.path() + "/got");
  ASSERT_EQ(mapOut.size(), 1u);
  EXPECT_EQ(mapOut.begin()->first, "port4-001-snap.jpg");
  EXPECT_TRUE(zqtest::samePicture(mapOut.begin()->second, stOptions.strPicture));
  for (const std::string* pstrText : {&stRun.strOut, &stRun.strErr}) {
    EXPECT_EQ(pstrText->find("Secret"), std::string::npos) << *pstrText;
  }
}

// By default only zq-host's own lines; the module's come with -v or
// --log-level. A failure's reason is in zq-host's line either way.
TEST(ZqHost, ModuleLinesOnlyWhenAskedForAndReasonsAlways) {
  zqtest::CHttpTestServer oServer;
  CTempDir oDir;
  const std::string strUrl = oServer.url("/status/404");
  struct tagCase {
    std::vector<std::string> vecOptions;
    const char* pcModuleLine;  // a module line stderr must hold; null: none at all
  };
  const tagCase astCases[] = {
      {{}, nullptr},
      {{"--log-level", "warn"}, "failed to get one picture! HTTP status:404"},
      {{"-v"}, "Succeed to global initial curl library."},
      {{"-vv"}, "try to get one picture from http://"},
  };
  for (const tagCase& stCase : astCases) {
    std::vector<std::string> vecArgs = stCase.vecOptions;
    vecArgs.insert(vecArgs.end(), {"fetch", strUrl});
    SCOPED_TRACE(vecArgs.size());
    const tagRunResult stRun = runZqHost(vecArgs, oDir.path());
    EXPECT_EQ(stRun.iExitCode, 1) << stRun.strErr;
    EXPECT_NE(errorLine(stRun, "no picture: the server answered HTTP 404"), "") << stRun.strErr;
    if (stCase.pcModuleLine == nullptr) {
      size_t uPos = 0;
      while (uPos < stRun.strErr.size()) {
        EXPECT_EQ(stRun.strErr.compare(uPos, 9, "zq-host: "), 0) << stRun.strErr.substr(uPos);
        uPos = stRun.strErr.find('\n', uPos) + 1;
        if (uPos == 0) break;
      }
    } else {
      EXPECT_NE(stRun.strErr.find(stCase.pcModuleLine), std::string::npos) << stRun.strErr;
    }
  }
}

// Every usage error is one line that starts with "zq-host: " and names
// what is wrong, parser errors included.
TEST(ZqHost, UsageErrorsAreZqHostLinesThatNameTheFault) {
  CTempDir oDir;
  const std::string strSmall = oDir.write("small", "picture");
  const std::pair<std::vector<std::string>, const char*> astCases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"frobnicate", strSmall}, "unknown sub-command \"frobnicate\""},
      {{"dump", "frob", strSmall}, "unknown sub-command \"dump frob\""},
      {{}, "a sub-command is required: fetch, push, check, trust, dump or demo"},
      {{"push", "--bogus", strSmall}, "--bogus"},
      {{"fetch"}, "URL is required (see zq-host fetch --help)"},
      {{"push", "--capacity", "20", strSmall}, "--capacity: expected a whole number from 21 to"},
      {{"check", "--repeat", "0", "http://127.0.0.1:1/"}, "--repeat: expected a whole number"},
      {{"check", "--interval", "-1", "http://127.0.0.1:1/"}, "--interval: expected seconds"},
      {{"--log-level", "loud", "push", strSmall}, "expected debug, info, warn, error or off"},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.second);
    const tagRunResult stRun = runZqHost(stCase.first, oDir.path());
    EXPECT_EQ(stRun.iExitCode, 2) << stRun.strErr;
    EXPECT_EQ(stRun.strErr.find('\n'), stRun.strErr.size() - 1) << "not one line: " << stRun.strErr;
    EXPECT_NE(errorLine(stRun, stCase.second), "") << stRun.strErr;
  }
}

TEST(ZqHost, VersionAndHelpGivePlainFacts) {
  CTempDir oDir;
  const std::string strModule =
      (fs::path(zqtest::zqHostPath()).parent_path() / "../lib/libzq_image_source.so")
          .lexically_normal()
          .string();
  const tagRunResult stVersion = runZqHost({"--version"}, oDir.path());
  ASSERT_EQ(stVersion.iExitCode, 0) << stVersion.strErr;
  EXPECT_EQ(stVersion.strOut.rfind("zq-host " ZQ_PROJECT_VERSION "\n", 0), 0u) << stVersion.strOut;
  EXPECT_NE(stVersion.strOut.find("module " ZQ_PROJECT_VERSION " (" + strModule + ")\n"),
            std::string::npos)
      << stVersion.strOut;
  EXPECT_NE(stVersion.strOut.find("\nlibcurl "), std::string::npos) << stVersion.strOut;

  // --module names the module --version loads: a copy of it names the copy.
  const std::string strCopy = oDir.path() + "/copy.so";
  fs::copy_file(strModule, strCopy);
  const tagRunResult stCopy = runZqHost({"--version", "--module", strCopy}, oDir.path());
  EXPECT_EQ(stCopy.iExitCode, 0) << stCopy.strErr;
  EXPECT_NE(stCopy.strOut.find("module " ZQ_PROJECT_VERSION " (" + strCopy + ")\n"),
            std::string::npos)
      << stCopy.strOut;

  // A file that does not load as a module of this architecture, or lacks
  // an export, has no version to give: exit 2 and the loader's reason. The
  // other architecture's ELF header is enough for the loader to refuse it.
  std::string strOtherClass(64, '\0');
  strOtherClass.replace(0, 7, sizeof(void*) == 8 ? "\x7f" "ELF\x01\x01\x01" : "\x7f" "ELF\x02\x01\x01");
  const std::string strOther = oDir.write("other-class.so", strOtherClass);
  const std::string strWrongClass =
      sizeof(void*) == 8 ? "wrong ELF class: ELFCLASS32" : "wrong ELF class: ELFCLASS64";
  const std::pair<std::vector<std::string>, std::string> astRefused[] = {
      {{"--version", "--module", strOther}, strWrongClass},
      {{"--module", strOther, "--version"}, strWrongClass},
      {{"--version", "--module", zqtest::platformLibraryPath()}, "lacks the export GloalFilterInital"},
      {{"--version", "--module", oDir.path() + "/nothing.so"}, "cannot load module"},
  };
  for (const auto& stCase : astRefused) {
    SCOPED_TRACE(stCase.second);
    const tagRunResult stRun = runZqHost(stCase.first, oDir.path());
    EXPECT_EQ(stRun.iExitCode, 2) << stRun.strOut << stRun.strErr;
    EXPECT_EQ(stRun.strOut, "");
    EXPECT_NE(errorLine(stRun, stCase.second), "") << stRun.strErr;
  }

  const tagRunResult stHelp = runZqHost({"--help"}, oDir.path());
  // Here in a build folder: the rule, with the installed layout's folder,
  // the multiarch one as in the packages.
  EXPECT_TRUE(std::regex_search(
      stHelp.strOut,
      std::regex(R"(\(default the one installed with zq-host, \.\./lib/[a-z0-9_]+-linux-gnu/)")))
      << stHelp.strOut;
  EXPECT_NE(stHelp.strOut.find("130 interrupted by Ctrl-C (143 by SIGTERM)"), std::string::npos)
      << stHelp.strOut;
  EXPECT_NE(stHelp.strOut.find("zq-image-source/libzq_image_source.so from its folder; in a build "
                               "folder ../lib/libzq_image_source.so)"),
            std::string::npos)
      << stHelp.strOut;
  for (const char* pcCommand : {"fetch", "push", "check", "demo"}) {
    const tagRunResult stSub = runZqHost({pcCommand, "--help"}, oDir.path());
    EXPECT_EQ(stSub.iExitCode, 0);
    // No parser notation such as "UINT:UINT in [21 - 16777216]=2044".
    for (const char* pcNotation : {"UINT", "TEXT:", " in [", "]="}) {
      EXPECT_EQ(stSub.strOut.find(pcNotation), std::string::npos) << pcCommand << stSub.strOut;
    }
  }
  EXPECT_NE(runZqHost({"fetch", "--help"}, oDir.path()).strOut.find("--port-id,--port N"),
            std::string::npos);
  EXPECT_NE(runZqHost({"push", "--help"}, oDir.path()).strOut.find("21 to 16777216 (default 2044"),
            std::string::npos);
}

// One byte, one packet; --port-id names the port, --port is its old name.
TEST(ZqHost, SingularAndPortIdentifier) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("one", patterned(1, 0));
  CTempDir oDir;
  for (const char* pcOption : {"--port-id", "--port"}) {
    const tagRunResult stRun =
        runZqHost({"fetch", oServer.url("/pic/one"), pcOption, "77"}, oDir.path());
    EXPECT_EQ(stRun.iExitCode, 0) << stRun.strErr;
    EXPECT_TRUE(hasLine(stRun.strOut, "port 77  picture 1  1 byte  1 packet  ", " received"))
        << stRun.strOut;
  }
}

// A 200 answer that is no picture fails as such; pictures are saved with
// the extension of their format, whatever the URL's name says.
TEST(ZqHost, FetchTellsPicturesFromPagesAndNamesFilesByFormat) {
  zqtest::CPythonHttpServer oServer;  // its "/" is an HTML directory listing
  oServer.addFile("snapshot.cgi", zqtest::makePng(40, 30));
  oServer.addFile("cam.jpg", zqtest::makeJpeg(64, 48));
  CTempDir oDir;
  const tagRunResult stRun = runZqHost(
      {"fetch", oServer.url("/"), oServer.url("/snapshot.cgi"), oServer.url("/cam.jpg"), "--out",
       "got"},
      oDir.path());
  EXPECT_EQ(stRun.iExitCode, 1) << stRun.strOut << stRun.strErr;
  // The module refuses the page itself, naming its type and first words.
  EXPECT_NE(errorLine(stRun, "not a picture: the camera answered a text/html page: 'Directory"),
            "")
      << stRun.strErr;
  EXPECT_TRUE(hasLine(stRun.strOut, "port 1  picture 1", "received  PNG 40x30  ")) << stRun.strOut;
  EXPECT_TRUE(hasLine(stRun.strOut, "port 1  picture 2", "received  JPEG 64x48  "))
      << stRun.strOut;
  EXPECT_TRUE(hasLine(stRun.strOut, "all", " 2/3 ")) << stRun.strOut;
  EXPECT_NE(stRun.strOut.find("\n2 pictures written to got/, contact sheet got/index.html\n"),
            std::string::npos)
      << stRun.strOut;
  const auto mapOut = picturesIn(oDir.path() + "/got");
  ASSERT_EQ(mapOut.size(), 2u);
  EXPECT_EQ(mapOut.count("port1-002-snapshot.cgi.png"), 1u);
  EXPECT_EQ(mapOut.count("port1-003-cam.jpg"), 1u);
  // A name is kept where its extension fits the bytes, and a renaming is said.
  EXPECT_TRUE(hasLine(stRun.strOut, "port 1  picture 1",
                      "-> port1-002-snapshot.cgi.png (PNG bytes: .png added to the name)"))
      << stRun.strOut;
  EXPECT_NE(stRun.strOut.find("-> port1-003-cam.jpg\n"), std::string::npos) << stRun.strOut;

  // Pushed files likewise: a PNG named .jpg, a PNG named .png.
  const tagRunResult stPush = runZqHost(
      {"push", oDir.write("a.jpg", zqtest::makePng(4, 4)), oDir.write("b.png", zqtest::makePng(4, 4)),
       "--out", "pushed"},
      oDir.path());
  EXPECT_EQ(stPush.iExitCode, 0) << stPush.strOut << stPush.strErr;
  EXPECT_EQ(picturesIn(oDir.path() + "/pushed").count("port1-001-a.jpg.png"), 1u);
  EXPECT_EQ(picturesIn(oDir.path() + "/pushed").count("port1-002-b.png"), 1u);
  EXPECT_NE(stPush.strOut.find("-> port1-001-a.jpg.png (PNG bytes: .png added to the name)\n"),
            std::string::npos)
      << stPush.strOut;
  EXPECT_NE(stPush.strOut.find("-> port1-002-b.png\n"), std::string::npos) << stPush.strOut;

  // The page alone: nothing written, and no packet: the module gave none.
  const tagRunResult stPage = runZqHost({"fetch", oServer.url("/"), "--out", "page"}, oDir.path());
  EXPECT_EQ(stPage.iExitCode, 1) << stPage.strOut << stPage.strErr;
  EXPECT_NE(stPage.strOut.find("\nno picture written to page/, contact sheet page/index.html\n"),
            std::string::npos)
      << stPage.strOut;
  EXPECT_TRUE(picturesIn(oDir.path() + "/page").empty());
  std::smatch oRow;
  ASSERT_TRUE(std::regex_search(stPage.strOut, oRow,
                                std::regex(R"(\nall +0/1 +([0-9]+) +([0-9]+) )")))
      << stPage.strOut;
  EXPECT_EQ(std::stoull(oRow[1]), 0u) << stPage.strOut;
  EXPECT_EQ(std::stoull(oRow[2]), 0u) << stPage.strOut;

  // A page under a picture's type comes out of the module, and zq-host
  // tells it by its bytes; the summary's bytes are those its packets
  // carried, as its packets are.
  const std::string strPage = "<!DOCTYPE html><html><body>" + std::string(3000, 'w') + "</body></html>";
  oServer.addFile("page.jpg", strPage);
  const tagRunResult stTyped = runZqHost({"fetch", oServer.url("/page.jpg")}, oDir.path());
  EXPECT_EQ(stTyped.iExitCode, 1) << stTyped.strOut << stTyped.strErr;
  EXPECT_NE(errorLine(stTyped, "not a picture: the server answered HTTP 200 with an HTML page (image/jpeg)"),
            "")
      << stTyped.strErr;
  ASSERT_TRUE(std::regex_search(stTyped.strOut, oRow, std::regex(R"(\nall +0/1 +([0-9]+) +([0-9]+) )")))
      << stTyped.strOut;
  const unsigned long long ullPackets = std::stoull(oRow[1]);
  EXPECT_EQ(std::stoull(oRow[2]), strPage.size()) << stTyped.strOut;
  EXPECT_EQ(ullPackets, (strPage.size() + MAX_PACKET_PAYLOAD - 1) / MAX_PACKET_PAYLOAD);
}

// On a terminal, a camera that is slow to answer shows which URL the port
// waits for, while it waits.
TEST(ZqHost, ASlowCameraShowsTheUrlWaitedFor) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("slow", patterned(30, 4));  // one byte every 50 ms: 1.5 s
  CTempDir oDir;
  const tagRunResult stRun =
      zqtest::runZqHostOnTerminal({"fetch", oServer.url("/drip/slow")}, oDir.path());
  EXPECT_EQ(stRun.iExitCode, 0) << stRun.strOut;
  EXPECT_TRUE(hasLine(stRun.strOut, "port 1 ", "waiting for " + oServer.url("/drip/slow") + " ("))
      << stRun.strOut;
}

// Ctrl-C in the middle of a slow fetch prints the summary so far at once,
// writes the contact sheet, and exits 130.
TEST(ZqHost, CtrlCPrintsTheSummarySoFar) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("fast", patterned(5000, 5));
  oServer.setPicture("slow", patterned(200, 6));  // 10 s of drip
  CTempDir oDir;
  zqtest::tagRunOptions stOptions;
  stOptions.strInterruptAfter = "port 1  picture 1";
  const auto oStart = std::chrono::steady_clock::now();
  const tagRunResult stRun = runZqHost({"fetch", oServer.url("/pic/fast"),
                                        oServer.url("/drip/slow"), oServer.url("/pic/fast"),
                                        "--out", "got"},
                                       oDir.path(), stOptions);
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
  EXPECT_EQ(stRun.iExitCode, 130) << stRun.strOut << stRun.strErr;
  EXPECT_NE(stRun.strOut.find("interrupted: the summary so far"), std::string::npos)
      << stRun.strOut;
  EXPECT_TRUE(hasLine(stRun.strOut, "all", " 1/3 ")) << stRun.strOut;
  // The slow fetch was on its way; the last one never began.
  EXPECT_NE(stRun.strOut.find("interrupted: the summary so far; 1 picture cut off, 1 not begun"),
            std::string::npos)
      << stRun.strOut;
  EXPECT_LT(dSeconds, 9.0) << "waited for the slow transfer instead of stopping";
  const std::string strSheet = readWholeFile(oDir.path() + "/got/index.html");
  EXPECT_NE(strSheet.find("interrupted"), std::string::npos) << strSheet;
  EXPECT_NE(strSheet.find("port1-001-fast"), std::string::npos) << strSheet;
}

// SIGUSR2 is the signal watcher's own: sent from outside it changes
// nothing, so Ctrl-C or SIGTERM after it still stops the slow run at once
// with its code.
TEST(ZqHost, ASignalFromOutsideLeavesCtrlCWorking) {
  const struct {
    std::vector<int> vecSignals;
    int iExitCode;
  } astCases[] = {
      {{SIGUSR2, SIGINT}, 130},
      {{SIGUSR2, SIGUSR2, SIGTERM}, 143},
  };
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("fast", patterned(5000, 5));
  oServer.setPicture("slow", patterned(200, 6));  // 10 s of drip
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.iExitCode);
    CTempDir oDir;
    zqtest::tagRunOptions stOptions;
    stOptions.strInterruptAfter = "port 1  picture 1";
    stOptions.vecSignals = stCase.vecSignals;
    const auto oStart = std::chrono::steady_clock::now();
    const tagRunResult stRun =
        runZqHost({"fetch", oServer.url("/pic/fast"), oServer.url("/drip/slow")}, oDir.path(),
                  stOptions);
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
    EXPECT_EQ(stRun.iExitCode, stCase.iExitCode) << stRun.strOut << stRun.strErr;
    EXPECT_NE(stRun.strOut.find("interrupted: the summary so far"), std::string::npos)
        << stRun.strOut;
    EXPECT_LT(dSeconds, 9.0) << "the signal was ignored: the slow transfer ran to its end";
  }
}
