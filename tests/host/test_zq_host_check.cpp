// zq-host check against the test cameras: the table per picture, the
// spread of the latency, the polling, and the hint for each kind of
// failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera_server.h"
#include "host_process.h"
#include "http_test_server.h"
#include "python_http_server.h"
#include "raw_camera.h"
#include "test_pictures.h"

using zqtest::CTempDir;
using zqtest::runZqHost;
using zqtest::tagRunResult;

namespace {

std::vector<std::string> linesOf(const std::string& strText) {
  std::vector<std::string> vecLines;
  size_t uPos = 0;
  while (uPos < strText.size()) {
    size_t uEnd = strText.find('\n', uPos);
    if (uEnd == std::string::npos) uEnd = strText.size();
    vecLines.push_back(strText.substr(uPos, uEnd - uPos));
    uPos = uEnd + 1;
  }
  return vecLines;
}

// The table's rows: the lines after the header that begin with the port.
std::vector<std::string> rowsOf(const std::string& strOut, const std::string& strPort) {
  std::vector<std::string> vecRows;
  for (const std::string& strLine : linesOf(strOut)) {
    if (strLine.rfind(std::string(4 - strPort.size(), ' ') + strPort + " ", 0) == 0) {
      vecRows.push_back(strLine);
    }
  }
  return vecRows;
}

double secondsSince(std::chrono::steady_clock::time_point oStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
}

}  // namespace

// An HTTPS camera behind Digest, polled ten times as a host polls it: a row
// per picture with libcurl's timings, the scheme asked and answered, the
// connection new once and kept after, the Content-Type and the JPEG's size;
// the spread of the latency; the certificate it showed.
TEST(ZqHostCheck, PollsAnHttpsDigestCameraAndTellsWhereTheTimeWent) {
  zqtest::CTestCertificates oCerts;
  zqtest::tagCameraOptions stOptions;
  stOptions.strAuth = "digest";
  stOptions.strPassword = "Ch3ckSecret";
  stOptions.strCertStem = oCerts.stem("good");
  stOptions.strPicture = zqtest::makeJpeg(320, 240);
  zqtest::CCameraServer oCamera(stOptions);
  CTempDir oDir;
  zqtest::tagRunOptions stRun;
  stRun.strTrustCaFile = oCerts.caFile();
  const tagRunResult stCheck =
      runZqHost({"check", oCamera.url("/snap.jpg", "admin:Ch3ckSecret"), "--repeat", "10",
                 "--interval", "0.1", "--port-id", "5"},
                oDir.path(), stRun);
  ASSERT_EQ(stCheck.iExitCode, 0) << stCheck.strOut << stCheck.strErr;
  printf("%s", stCheck.strOut.c_str());  // the table, for whoever reads the log
  const std::vector<std::string> vecRows = rowsOf(stCheck.strOut, "5");
  ASSERT_EQ(vecRows.size(), 10u) << stCheck.strOut;
  for (size_t i = 0; i < vecRows.size(); ++i) {
    const std::string& strRow = vecRows[i];
    SCOPED_TRACE(strRow);
    EXPECT_NE(strRow.find("   200 "), std::string::npos);
    EXPECT_NE(strRow.find(i == 0 ? "  new " : "  kept "), std::string::npos);
    // The camera's 401 names Digest once; on the kept connection the
    // module answers with Digest straight away, asked or not.
    EXPECT_NE(strRow.find(i == 0 ? "  Digest/Digest " : "/Digest "), std::string::npos);
    EXPECT_NE(strRow.find("  image/jpeg "), std::string::npos);
    EXPECT_NE(strRow.find("  JPEG 320x240 "), std::string::npos);
    EXPECT_NE(strRow.find(" " + std::to_string(stOptions.strPicture.size())), std::string::npos);
  }
  EXPECT_NE(stCheck.strOut.find("port 5: latency over 10 of 10 fetches (libcurl's total): min "),
            std::string::npos);
  EXPECT_NE(stCheck.strOut.find("port 5: TLSv1."), std::string::npos) << stCheck.strOut;
  EXPECT_NE(stCheck.strOut.find("certificate subject \""), std::string::npos);
  EXPECT_EQ(stCheck.strOut.find("Ch3ckSecret"), std::string::npos);
  EXPECT_EQ(stCheck.strErr, "");
}

// --interval spaces the fetches' starts; a slow camera's latency shows it.
TEST(ZqHostCheck, PollsAtTheIntervalAndShowsASlowCamera) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("snap.png", zqtest::makePng(8, 8));
  CTempDir oDir;
  const auto oStart = std::chrono::steady_clock::now();
  const tagRunResult stFast =
      runZqHost({"check", oServer.url("/pic/snap.png"), "--repeat", "3", "--interval", "0.6",
                 "--out", "got"},
                oDir.path());
  EXPECT_GE(secondsSince(oStart), 1.2) << "3 fetches 0.6 s apart took less than 1.2 s";
  ASSERT_EQ(stFast.iExitCode, 0) << stFast.strOut << stFast.strErr;
  EXPECT_EQ(rowsOf(stFast.strOut, "1").size(), 3u) << stFast.strOut;
  EXPECT_NE(stFast.strOut.find("port 1: http://127.0.0.1:" + std::to_string(oServer.port()) +
                               "/pic/snap.png, 3 fetches, one every 0.6 s"),
            std::string::npos)
      << stFast.strOut;
  // Each picture is saved with its format's extension, and the contact
  // sheet beside them shows all three.
  for (const char* pcName : {"port1-001-snap.png", "port1-002-snap.png", "port1-003-snap.png"}) {
    EXPECT_EQ(zqtest::readWholeFile(oDir.path() + "/got/" + pcName), zqtest::makePng(8, 8))
        << pcName;
  }
  const std::string strSheet = zqtest::readWholeFile(oDir.path() + "/got/index.html");
  size_t uFigures = 0;
  for (size_t uAt = strSheet.find("<figure"); uAt != std::string::npos;
       uAt = strSheet.find("<figure", uAt + 1)) {
    ++uFigures;
  }
  EXPECT_EQ(uFigures, 3u) << strSheet;
  EXPECT_NE(stFast.strOut.find("contact sheet: got/index.html"), std::string::npos);

  const std::string strPng = zqtest::makePng(1, 1);  // about 70 bytes, 50 ms each
  oServer.setPicture("drip.png", strPng);
  const tagRunResult stSlow = runZqHost({"check", oServer.url("/drip/drip.png")}, oDir.path());
  ASSERT_EQ(stSlow.iExitCode, 0) << stSlow.strOut << stSlow.strErr;
  // The server sleeps between bytes, so the latency cannot be shorter.
  const double dLeast = 0.05 * 1000 * (strPng.size() - 1) / 2;
  const std::string strLine = stSlow.strOut.substr(stSlow.strOut.find("min ") + 4);
  EXPECT_GE(atof(strLine.c_str()), dLeast) << stSlow.strOut;
  EXPECT_NE(stSlow.strOut.find("PNG 1x1"), std::string::npos) << stSlow.strOut;
}

// Each failure gets the hint that tells it from its look-alikes.
TEST(ZqHostCheck, TellsWhatToTryForEachFailure) {
  zqtest::CTestCertificates oCerts;
  zqtest::tagCameraOptions stDigest;
  stDigest.strAuth = "digest";
  stDigest.strPassword = "H1ntSecret";
  stDigest.strPicture = zqtest::makeJpeg(16, 16);
  zqtest::CCameraServer oDigest(stDigest);
  zqtest::tagCameraOptions stHttps;
  stHttps.strCertStem = oCerts.stem("good");
  zqtest::CCameraServer oHttps(stHttps);
  zqtest::tagCameraOptions stSilent;
  stSilent.strCertStem = oCerts.stem("good");
  stSilent.bStallHandshake = true;
  zqtest::CCameraServer oSilent(stSilent);
  zqtest::CPythonHttpServer oPages;
  std::string strDeadUrl;
  {
    zqtest::CHttpTestServer oGone;  // a port that nobody listens on any more
    strDeadUrl = oGone.url("/snap.jpg");
  }
  struct tagCase {
    std::string strUrl;
    const char* pcReason;
    const char* pcHint;
    // The row's connection column: the TCP connection of a TLS handshake
    // that failed is new; a refused one is none.
    const char* pcConnection;
  };
  const tagCase astCases[] = {
      {oDigest.url("/snap.jpg"), "HTTP 401; the camera asks for Digest", "what to try: No password",
       "  new "},
      {oDigest.url("/snap.jpg", "admin:WrongSecret"), "HTTP 401",
       "what to try: Wrong user name or password", "  new "},
      {strDeadUrl, "libcurl error 7", "what to try: Connection refused", "  none "},
      {oHttps.url("/snap.jpg"), "libcurl error 60", "what to try: Untrusted certificate",
       "  new "},
      // The module refuses the page itself, naming its type.
      {oPages.url("/"), "not a picture: the camera answered a text/html page",
       "what to try: Not a picture", "  new "},
      {oSilent.url("/snap.jpg"), "libcurl error 28", "what to try: Time-out", "  new "},
      {"ftp://127.0.0.1:1/snap.jpg", "libcurl error 1",
       "what to try: Not an http:// or https:// URL", "  none "},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcHint);
    CTempDir oDir;
    const tagRunResult stRun = runZqHost({"check", stCase.strUrl}, oDir.path());
    EXPECT_EQ(stRun.iExitCode, 1) << stRun.strOut << stRun.strErr;
    const std::vector<std::string> vecRows = rowsOf(stRun.strOut, "1");
    ASSERT_EQ(vecRows.size(), 1u) << stRun.strOut;
    EXPECT_NE(vecRows[0].find("FAILED: "), std::string::npos) << vecRows[0];
    EXPECT_NE(vecRows[0].find(stCase.pcReason), std::string::npos) << vecRows[0];
    EXPECT_NE(vecRows[0].find(stCase.pcConnection), std::string::npos) << vecRows[0];
    EXPECT_NE(stRun.strOut.find("port 1: " + std::string(stCase.pcHint)), std::string::npos)
        << stRun.strOut;
    EXPECT_NE(stRun.strOut.find("port 1: no picture, so no latency"), std::string::npos);
    if (stCase.strUrl == oHttps.url("/snap.jpg")) {
      EXPECT_NE(stRun.strOut.find("run `update-ca-certificates` as root"), std::string::npos);
    }
    for (const std::string* pstr : {&stRun.strOut, &stRun.strErr}) {
      EXPECT_EQ(pstr->find("Secret"), std::string::npos) << *pstr;
    }
  }
}

// A failure shows once where stdout and stderr share a terminal: its row,
// with the hint on the line under it. Piped, stderr has the full line too.
TEST(ZqHostCheck, EachFailureShowsOnceOnATerminalAndInFullOnStderrWhenPiped) {
  std::string strDeadUrl;
  {
    zqtest::CHttpTestServer oGone;  // a port that nobody listens on any more
    strDeadUrl = oGone.url("/snap.jpg");
  }
  const std::string strReason = "libcurl error 7";
  auto count = [](const std::string& strText, const std::string& strPart) {
    size_t uCount = 0;
    for (size_t uAt = strText.find(strPart); uAt != std::string::npos;
         uAt = strText.find(strPart, uAt + 1)) {
      ++uCount;
    }
    return uCount;
  };
  CTempDir oDir;
  const tagRunResult stTerminal =
      zqtest::runZqHostOnTerminal({"check", "--repeat", "2", "--interval", "0", strDeadUrl},
                                  oDir.path());
  EXPECT_EQ(stTerminal.iExitCode, 1) << stTerminal.strOut;
  EXPECT_EQ(count(stTerminal.strOut, strReason), 2u) << "one per fetch:\n" << stTerminal.strOut;
  EXPECT_EQ(count(stTerminal.strOut, "zq-host: "), 0u) << stTerminal.strOut;
  // The hint once, right under the port's first failed row (the live
  // block's redrawn lines, between them on the screen, aside).
  std::vector<std::string> vecShown;
  for (const std::string& strLine : linesOf(stTerminal.strOut)) {
    if (strLine.find(strReason) != std::string::npos) vecShown.push_back("row");
    if (strLine.find("port 1: what to try: Connection refused") != std::string::npos) {
      vecShown.push_back("hint");
    }
  }
  EXPECT_EQ(vecShown, (std::vector<std::string>{"row", "hint", "row"})) << stTerminal.strOut;
  EXPECT_EQ(count(stTerminal.strOut, "what to try: Connection refused"), 1u) << stTerminal.strOut;

  const tagRunResult stPiped = runZqHost({"check", strDeadUrl}, oDir.path());
  EXPECT_EQ(stPiped.iExitCode, 1) << stPiped.strOut << stPiped.strErr;
  EXPECT_EQ(count(stPiped.strOut, strReason), 1u) << stPiped.strOut;
  EXPECT_EQ(count(stPiped.strErr, strReason), 1u) << stPiped.strErr;
  EXPECT_NE(stPiped.strErr.find("zq-host: port 1: "), std::string::npos) << stPiped.strErr;
}

// Ctrl-C while a camera drips its answer: the summary counts that fetch
// as cut off (port 2's), beside the picture port 1 got before.
TEST(ZqHostCheck, AnInterruptedCheckCountsTheFetchItCutOff) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("snap.png", zqtest::makePng(8, 8));
  oServer.setPicture("slow.png", std::string(200, 'x'));  // 10 s of drip
  CTempDir oDir;
  zqtest::tagRunOptions stOptions;
  // Port 1's row: its fetch is done, port 2's began beside it.
  stOptions.strInterruptAfter = "\n   1    1  ";
  const tagRunResult stRun =
      runZqHost({"check", oServer.url("/pic/snap.png"), oServer.url("/drip/slow.png")},
                oDir.path(), stOptions);
  EXPECT_EQ(stRun.iExitCode, 130) << stRun.strOut << stRun.strErr;
  EXPECT_NE(stRun.strOut.find("interrupted: the summary so far; 1 picture cut off, 0 not begun"),
            std::string::npos)
      << stRun.strOut;
  EXPECT_NE(stRun.strOut.find("port 2: 1 fetch cut off by the interrupt"), std::string::npos)
      << stRun.strOut;
}

// A camera slow to start its answers gives its pictures, and check names it
// as slow to answer once; a quick one gets no such word.
TEST(ZqHostCheck, NamesACameraSlowToAnswer) {
  const std::string strPng = zqtest::makePng(4, 4);
  zqtest::CRawCamera oSlow([&](int, int, const std::string&) {
    zqtest::tagRawAnswer stAnswer{zqtest::rawAnswer(strPng)};
    stAnswer.ulDripMs = 1500;  // a wait before the first byte
    stAnswer.vecPauses = {0};
    return stAnswer;
  });
  zqtest::CRawCamera oQuick(
      [&](int, int, const std::string&) { return zqtest::tagRawAnswer{zqtest::rawAnswer(strPng)}; });
  CTempDir oDir;
  const tagRunResult stRun =
      runZqHost({"check", oSlow.url("/snap.png"), oQuick.url("/snap.png"), "--repeat", "2"},
                oDir.path());
  ASSERT_EQ(stRun.iExitCode, 0) << stRun.strOut << stRun.strErr;
  size_t uSlow = 0;
  for (size_t uAt = stRun.strOut.find("what to try: Slow to answer: the camera took 1 s or more");
       uAt != std::string::npos;
       uAt = stRun.strOut.find("what to try: Slow to answer", uAt + 1)) {
    ++uSlow;
  }
  EXPECT_EQ(uSlow, 1u) << stRun.strOut;
  EXPECT_NE(stRun.strOut.find("port 1: what to try: Slow to answer"), std::string::npos)
      << stRun.strOut;
  EXPECT_EQ(stRun.strOut.find("port 2: what to try"), std::string::npos) << stRun.strOut;
}
