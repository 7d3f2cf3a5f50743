// zq-host and the module's trust file, against the test cameras: check
// prints the line that pins an untrusted camera's key and, once it is in
// the file, says "pinned"; trust shows the certificate and appends the line
// after asking. The trust file is the test's own (ZQ_IMAGE_SOURCE_TRUST,
// which zq-host and the module it loads both read); the expected pins are
// Python's (make_test_certs.py).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "camera_server.h"
#include "host_process.h"
#include "test_pictures.h"

using zqtest::CTempDir;
using zqtest::runZqHost;
using zqtest::tagRunResult;

namespace {

// The trust file of one test, named to zq-host through the environment
// that it inherits.
class CTrustFile {
 public:
  explicit CTrustFile(const std::string& strPath) : m_strPath(strPath) {
    const char* pcOld = getenv("ZQ_IMAGE_SOURCE_TRUST");
    m_strOld = pcOld != nullptr ? pcOld : "";
    setenv("ZQ_IMAGE_SOURCE_TRUST", m_strPath.c_str(), 1);
  }
  // Back to the file ctest names (never the machine's).
  ~CTrustFile() { setenv("ZQ_IMAGE_SOURCE_TRUST", m_strOld.c_str(), 1); }
  const std::string& path() const { return m_strPath; }
  void write(const std::string& strText, mode_t iMode = 0644) const {
    std::ofstream(m_strPath, std::ios::trunc) << strText;
    chmod(m_strPath.c_str(), iMode);
  }
  std::string text() const { return zqtest::readWholeFile(m_strPath); }

 private:
  std::string m_strPath;
  std::string m_strOld;
};

std::string lineAfter(const std::string& strText, const std::string& strStart) {
  const size_t uAt = strText.find(strStart);
  if (uAt == std::string::npos) return "";
  return strText.substr(uAt, strText.find('\n', uAt) - uAt);
}

zqtest::tagCameraOptions cameraWith(const zqtest::CTestCertificates& oCerts, const char* pcStem) {
  zqtest::tagCameraOptions stOptions;
  stOptions.strCertStem = oCerts.stem(pcStem);
  stOptions.strPicture = zqtest::makeJpeg(8, 8);
  return stOptions;
}

}  // namespace

// A camera's own certificate (self-signed, for a factory name) and one
// for another name: check prints the key's pin and the exact line; with
// that line in the file the next check gets the picture and says "pinned".
TEST(ZqHostTrust, CheckPrintsTheLineToAddAndThenSaysPinned) {
  zqtest::CTestCertificates oCerts;
  const struct {
    const char* pcStem;
    bool bSystemKnowsTheAuthority;  // the probe's store holds the test authority
    const char* pcWhy;              // part of the failure's row
  } astCases[] = {
      {"selfsigned", false, "self-signed certificate (libcurl error 60)"},
      {"other", true, "matches target host name '127.0.0.1' (libcurl error 60)"},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcStem);
    zqtest::CCameraServer oCamera(cameraWith(oCerts, stCase.pcStem));
    CTempDir oDir;
    CTrustFile oTrust(oDir.path() + "/trust");
    zqtest::tagRunOptions stRun;
    if (stCase.bSystemKnowsTheAuthority) stRun.strTrustCaFile = oCerts.caFile();
    const std::string strUrl = oCamera.url("/snap.jpg");
    const std::string strPort = std::to_string(oCamera.port());
    const std::string strPin = oCerts.pin(stCase.pcStem);

    const tagRunResult stBefore = runZqHost({"check", strUrl}, oDir.path(), stRun);
    EXPECT_EQ(stBefore.iExitCode, 1) << stBefore.strOut << stBefore.strErr;
    EXPECT_NE(stBefore.strOut.find(stCase.pcWhy), std::string::npos) << stBefore.strOut;
    EXPECT_NE(stBefore.strOut.find("port 1: the camera's key is " + strPin), std::string::npos)
        << stBefore.strOut;
    EXPECT_NE(stBefore.strOut.find("add this line to " + oTrust.path()), std::string::npos)
        << stBefore.strOut;
    const std::string strLine = lineAfter(stBefore.strOut, "    pin ");
    EXPECT_EQ(strLine, "    pin 127.0.0.1:" + strPort + " " + strPin) << stBefore.strOut;
    EXPECT_EQ(stBefore.strOut.find("pinned"), std::string::npos) << stBefore.strOut;

    oTrust.write("# the yard\n" + strLine.substr(4) + "\n");
    const tagRunResult stAfter = runZqHost({"check", strUrl}, oDir.path(), stRun);
    EXPECT_EQ(stAfter.iExitCode, 0) << stAfter.strOut << stAfter.strErr;
    EXPECT_NE(stAfter.strOut.find("port 1: pinned: " + oTrust.path()), std::string::npos)
        << stAfter.strOut;
    EXPECT_EQ(stAfter.strOut.find("    pin "), std::string::npos) << stAfter.strOut;
  }
}

// A pinned camera that shows another key: check and fetch alike say that
// the key changed and which key it saw, beside libcurl's words.
TEST(ZqHostTrust, CheckAndFetchTellAChangedKey) {
  zqtest::CTestCertificates oCerts;
  zqtest::CCameraServer oCamera(cameraWith(oCerts, "selfsigned"));
  CTempDir oDir;
  CTrustFile oTrust(oDir.path() + "/trust");
  oTrust.write("pin 127.0.0.1:" + std::to_string(oCamera.port()) + " " + oCerts.pin("good") +
               "\n");
  for (const char* pcCommand : {"check", "fetch"}) {
    SCOPED_TRACE(pcCommand);
    const tagRunResult stRun = runZqHost({pcCommand, oCamera.url("/snap.jpg")}, oDir.path());
    const std::string strAll = stRun.strOut + stRun.strErr;
    EXPECT_EQ(stRun.iExitCode, 1) << strAll;
    EXPECT_NE(strAll.find("(libcurl error 90)"), std::string::npos) << strAll;
    EXPECT_NE(stRun.strOut.find("port 1: the camera's key changed: it shows " +
                                oCerts.pin("selfsigned")),
              std::string::npos)
        << strAll;
    EXPECT_EQ(lineAfter(stRun.strOut, "    pin "),
              "    pin 127.0.0.1:" + std::to_string(oCamera.port()) + " " +
                  oCerts.pin("selfsigned"))
        << strAll;
    EXPECT_EQ(stRun.strOut.find("pinned:"), std::string::npos) << strAll;
  }
}

// A camera trusted through an authority line gets a trust line, as a
// pinned one does; without the line the same camera is refused.
TEST(ZqHostTrust, CheckSaysAnAuthorityTrustedTheCamera) {
  zqtest::CTestCertificates oCerts;
  zqtest::CCameraServer oCamera(cameraWith(oCerts, "good"));
  CTempDir oDir;
  CTrustFile oTrust(oDir.path() + "/trust");
  const std::string strSaid = "port 1: authority: the camera's certificate leads to an authority "
                              "line of " + oTrust.path();
  const tagRunResult stRefused = runZqHost({"check", oCamera.url("/snap.jpg")}, oDir.path());
  EXPECT_EQ(stRefused.iExitCode, 1) << stRefused.strOut << stRefused.strErr;
  EXPECT_EQ(stRefused.strOut.find(strSaid), std::string::npos) << stRefused.strOut;

  oTrust.write("authority " + oCerts.caFile() + "\n");
  const tagRunResult stRun = runZqHost({"check", oCamera.url("/snap.jpg")}, oDir.path());
  EXPECT_EQ(stRun.iExitCode, 0) << stRun.strOut << stRun.strErr;
  EXPECT_NE(stRun.strOut.find(strSaid), std::string::npos) << stRun.strOut;
  EXPECT_EQ(stRun.strOut.find("pinned:"), std::string::npos) << stRun.strOut;
}

// Check's hint for an untrusted camera points at its pin line where that
// line is: below the summary.
TEST(ZqHostTrust, CheckHintPointsWhereThePinLineIs) {
  zqtest::CTestCertificates oCerts;
  zqtest::CCameraServer oCamera(cameraWith(oCerts, "selfsigned"));
  CTempDir oDir;
  CTrustFile oTrust(oDir.path() + "/trust");
  const tagRunResult stRun = runZqHost({"check", oCamera.url("/snap.jpg")}, oDir.path());
  const size_t uHint = stRun.strOut.find("(its pin line below the summary, or");
  const size_t uSummary = stRun.strOut.find("\nall ");
  const size_t uPin = stRun.strOut.find("\n    pin 127.0.0.1:");
  ASSERT_NE(uHint, std::string::npos) << stRun.strOut;
  ASSERT_NE(uSummary, std::string::npos) << stRun.strOut;
  ASSERT_NE(uPin, std::string::npos) << stRun.strOut;
  EXPECT_LT(uHint, uSummary) << stRun.strOut;
  EXPECT_LT(uSummary, uPin) << stRun.strOut;
}

// zq-host trust: the certificate, the line, a question; the line appended
// only on yes (or --yes), once, and never to a file every user may write.
TEST(ZqHostTrust, TrustShowsTheCertificateAndAppendsTheLineAfterAsking) {
  zqtest::CTestCertificates oCerts;
  zqtest::CCameraServer oCamera(cameraWith(oCerts, "selfsigned"));
  const std::string strUrl = oCamera.url("/snap.jpg");
  const std::string strLine =
      "pin 127.0.0.1:" + std::to_string(oCamera.port()) + " " + oCerts.pin("selfsigned");
  const struct {
    const char* pcWhat;
    bool bYes;
    const char* pcAnswer;  // stdin
    const char* pcBefore;  // the file; null for none
    mode_t iMode;
    int iExitCode;
    bool bAdded;
    const char* pcSays;
  } astCases[] = {
      {"declined", false, "n\n", nullptr, 0644, 1, false, "not added: nothing written"},
      {"no answer", false, "", nullptr, 0644, 1, false, "not added: nothing written"},
      {"accepted, the file new", false, "y\n", nullptr, 0644, 0, true, "added to "},
      {"--yes, after a last line without its end", true, "", "# cameras", 0644, 0, true,
       "added to "},
      {"already there", true, "", "LINE\n", 0644, 0, false, "already in "},
      {"a file that every user may write", true, "", "# cameras\n", 0666, 1, false,
       "is refused by the module: the file is writable by every user"},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcWhat);
    CTempDir oDir;
    CTrustFile oTrust(oDir.path() + "/etc/trust");
    std::string strBefore;
    if (stCase.pcBefore != nullptr) {
      strBefore = stCase.pcBefore == std::string("LINE\n") ? strLine + "\n" : stCase.pcBefore;
      mkdir((oDir.path() + "/etc").c_str(), 0755);
      oTrust.write(strBefore, stCase.iMode);
    }
    zqtest::tagRunOptions stRun;
    stRun.strStdinFile = oDir.write("answer", stCase.pcAnswer);
    std::vector<std::string> vecArgs{"trust", strUrl};
    if (stCase.bYes) vecArgs.push_back("--yes");
    const tagRunResult stResult = runZqHost(vecArgs, oDir.path(), stRun);
    const std::string strAll = stResult.strOut + stResult.strErr;
    EXPECT_EQ(stResult.iExitCode, stCase.iExitCode) << strAll;
    EXPECT_NE(strAll.find(stCase.pcSays), std::string::npos) << strAll;
    for (const char* pcShown :
         {"  subject  CN = ipcam.factory-default",
          "  issuer   CN = ipcam.factory-default (itself: self-signed)", "  names    (none)",
          "  valid    from "}) {
      EXPECT_NE(stResult.strOut.find(pcShown), std::string::npos) << stResult.strOut;
    }
    EXPECT_NE(stResult.strOut.find("  key pin  " + oCerts.pin("selfsigned")), std::string::npos);
    EXPECT_NE(stResult.strOut.find("\n    " + strLine + "\n"), std::string::npos)
        << stResult.strOut;
    EXPECT_EQ(stResult.strOut.find("? [y/N]") != std::string::npos, !stCase.bYes)
        << stResult.strOut;
    const std::string strAfter = stCase.pcBefore == nullptr && !stCase.bAdded ? "" : oTrust.text();
    if (stCase.bAdded) {
      const std::string strEnded =
          strBefore.empty() || strBefore.back() == '\n' ? strBefore : strBefore + "\n";
      EXPECT_EQ(strAfter, strEnded + strLine + "\n");
      struct stat stInfo {};
      ASSERT_EQ(stat(oTrust.path().c_str(), &stInfo), 0);
      EXPECT_EQ(stInfo.st_mode & 0777, 0644u);
      // What it wrote is what the module pins.
      const tagRunResult stCheck = runZqHost({"check", strUrl}, oDir.path());
      EXPECT_EQ(stCheck.iExitCode, 0) << stCheck.strOut << stCheck.strErr;
      EXPECT_NE(stCheck.strOut.find("port 1: pinned"), std::string::npos) << stCheck.strOut;
    } else if (stCase.pcBefore == nullptr) {
      struct stat stInfo {};
      EXPECT_NE(stat(oTrust.path().c_str(), &stInfo), 0) << "a file was written";
    } else {
      EXPECT_EQ(strAfter, strBefore);
    }
  }
}

// Pins are of TLS keys: an http:// URL is bad usage.
TEST(ZqHostTrust, TrustRefusesAPlainHttpUrl) {
  CTempDir oDir;
  CTrustFile oTrust(oDir.path() + "/trust");
  const tagRunResult stRun = runZqHost({"trust", "http://127.0.0.1:9/snap.jpg"}, oDir.path());
  EXPECT_EQ(stRun.iExitCode, 2) << stRun.strOut << stRun.strErr;
  EXPECT_NE(stRun.strErr.find("trust takes an https:// URL"), std::string::npos) << stRun.strErr;
}

// check and fetch print what the module makes of its trust file whenever
// it is not plain, without -v; and check never asks for a line the file
// holds already.
TEST(ZqHostTrust, CheckAndFetchPrintTheTrustFileStateWhenNotPlain) {
  zqtest::CTestCertificates oCerts;
  zqtest::CCameraServer oCamera(cameraWith(oCerts, "selfsigned"));
  const std::string strUrl = oCamera.url("/snap.jpg");
  const std::string strPin = oCerts.pin("selfsigned");
  const std::string strLine = "pin 127.0.0.1:" + std::to_string(oCamera.port()) + " " + strPin;
  const struct {
    const char* pcWhat;
    const char* pcCommand;
    std::string strText;
    mode_t iMode;
    int iExitCode;
    std::vector<std::string> vecSays;  // {FILE} is the trust file
    std::vector<std::string> vecNever;
  } astCases[] = {
      {"plain", "check", "# the yard\n" + strLine + "\n", 0644, 0,
       {"port 1: pinned: {FILE}"}, {"trust file {FILE}"}},
      {"every user may write it, the line in it", "check", strLine + "\n", 0666, 1,
       {"trust file {FILE} refused: the file is writable by every user. The module trusts the "
        "system store alone.",
        "port 1: {FILE} holds the pin of this key, but the module refuses the file: the file is "
        "writable by every user"},
       {"add this line", "    pin "}},
      {"bad lines and a pin that cannot apply", "check",
       "# the yard\npim 127.0.0.1 " + strPin + "\npin [0:0::1]:8443 " + strPin + "\n", 0644, 1,
       {"trust file {FILE} line 2: unknown rule \"pim\" (a line is a pin, an authority, an old-tls or a # "
        "comment). The line counts for nothing.",
        "trust file {FILE} line 3: libcurl names this camera [::1] in every URL, never "
        "[0:0::1]: the pin can never apply; the line that would begins pin [::1]:8443",
        "add this line to {FILE}"},
       {}},
      {"a missing authority file, on fetch", "fetch", "authority /nonexistent/ca.pem\n", 0644,
       1,
       {"trust file {FILE} line 1: authority file /nonexistent/ca.pem refused: it is not there. "
        "The line counts for nothing."},
       {}},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcWhat);
    CTempDir oDir;
    CTrustFile oTrust(oDir.path() + "/trust");
    oTrust.write(stCase.strText, stCase.iMode);
    const tagRunResult stRun = runZqHost({stCase.pcCommand, strUrl}, oDir.path());
    EXPECT_EQ(stRun.iExitCode, stCase.iExitCode) << stRun.strOut << stRun.strErr;
    auto fnFill = [&](std::string strText) {
      for (size_t uAt; (uAt = strText.find("{FILE}")) != std::string::npos;) {
        strText.replace(uAt, 6, oTrust.path());
      }
      return strText;
    };
    for (const std::string& strSays : stCase.vecSays) {
      EXPECT_NE(stRun.strOut.find(fnFill(strSays)), std::string::npos)
          << fnFill(strSays) << "\n" << stRun.strOut;
    }
    for (const std::string& strNever : stCase.vecNever) {
      EXPECT_EQ(stRun.strOut.find(fnFill(strNever)), std::string::npos)
          << fnFill(strNever) << "\n" << stRun.strOut;
    }
  }
}

// A camera whose key changed: trust shows the old pin and the new, asks,
// and replaces the pins of that host and port in place, every other line
// and comment as it was.
TEST(ZqHostTrust, TrustReplacesThePinOfTheSameCameraAfterAsking) {
  zqtest::CTestCertificates oCerts;
  zqtest::CCameraServer oCamera(cameraWith(oCerts, "selfsigned"));
  const std::string strUrl = oCamera.url("/snap.jpg");
  const std::string strCamera = "127.0.0.1:" + std::to_string(oCamera.port());
  const std::string strOld = oCerts.pin("good");
  const std::string strNew = oCerts.pin("selfsigned");
  const std::string strBefore = "# the yard\r\npin " + strCamera + " " + strOld +
                                "\r\npin 10.0.0.9 " + strOld + "  # the gate\npin " + strCamera +
                                " " + oCerts.pin("other") + "\n# end";
  const std::string strReplaced = "# the yard\r\npin " + strCamera + " " + strNew +
                                  "\r\npin 10.0.0.9 " + strOld + "  # the gate\n# end";
  const struct {
    const char* pcWhat;
    bool bYes;
    const char* pcAnswer;
    int iExitCode;
    bool bReplaced;
  } astCases[] = {
      {"declined", false, "n\n", 1, false},
      {"accepted", false, "y\n", 0, true},
      {"--yes", true, "", 0, true},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcWhat);
    CTempDir oDir;
    CTrustFile oTrust(oDir.path() + "/trust");
    oTrust.write(strBefore);
    zqtest::tagRunOptions stRun;
    stRun.strStdinFile = oDir.write("answer", stCase.pcAnswer);
    std::vector<std::string> vecArgs{"trust", strUrl};
    if (stCase.bYes) vecArgs.push_back("--yes");
    const tagRunResult stResult = runZqHost(vecArgs, oDir.path(), stRun);
    EXPECT_EQ(stResult.iExitCode, stCase.iExitCode) << stResult.strOut << stResult.strErr;
    EXPECT_NE(stResult.strOut.find("  old pin  " + strOld + "\n"), std::string::npos)
        << stResult.strOut;
    EXPECT_NE(stResult.strOut.find("  old pin  " + oCerts.pin("other") + "\n"), std::string::npos)
        << stResult.strOut;
    EXPECT_NE(stResult.strOut.find("  new pin  " + strNew + "\n"), std::string::npos)
        << stResult.strOut;
    EXPECT_EQ(stResult.strOut.find("Replace the old pin with it in " + oTrust.path() + "? [y/N]") !=
                  std::string::npos,
              !stCase.bYes)
        << stResult.strOut;
    EXPECT_EQ(oTrust.text(), stCase.bReplaced ? strReplaced : strBefore);
    if (stCase.bReplaced) {
      const tagRunResult stCheck = runZqHost({"check", strUrl}, oDir.path());
      EXPECT_EQ(stCheck.iExitCode, 0) << stCheck.strOut << stCheck.strErr;
      EXPECT_NE(stCheck.strOut.find("port 1: pinned"), std::string::npos) << stCheck.strOut;
    }
  }
}

// A camera of a few years ago (TLS 1.0, RSA-1024, SHA-1): check says which
// refusal it is and prints the pin and old-tls lines, never that the camera
// may speak plain HTTP; trust writes both after asking; then check gets the
// picture and says so.
TEST(ZqHostTrust, OldTlsCameraGetsItsPinAndOldTlsLines) {
  zqtest::CTestCertificates oCerts;
  zqtest::tagCameraOptions stOptions = cameraWith(oCerts, "oldcam");
  stOptions.bOldTls = true;
  zqtest::CCameraServer oCamera(stOptions);
  CTempDir oDir;
  CTrustFile oTrust(oDir.path() + "/trust");
  const std::string strUrl = oCamera.url("/snap.jpg");
  const std::string strCamera = "127.0.0.1:" + std::to_string(oCamera.port());
  const std::string strPinLine = "pin " + strCamera + " " + oCerts.pin("oldcam");
  const std::string strOldLine = "old-tls " + strCamera;
  const struct {
    const char* pcWhat;
    std::string strFile;  // "" for none
    const char* pcWhy;    // part of check's output
    std::vector<std::string> vecLines;  // the lines check asks for
  } astCases[] = {
      {"no file", "", "has a key too weak for this machine's TLS",
       {strPinLine, strOldLine}},
      {"its pin alone", strPinLine + "\n", "signs with SHA-1", {strOldLine}},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcWhat);
    if (stCase.strFile.empty()) {
      std::remove(oTrust.path().c_str());
    } else {
      oTrust.write(stCase.strFile);
    }
    const tagRunResult stRun = runZqHost({"check", strUrl}, oDir.path());
    EXPECT_EQ(stRun.iExitCode, 1) << stRun.strOut << stRun.strErr;
    EXPECT_NE(stRun.strOut.find("port 1: the camera " + std::string(stCase.pcWhy)),
              std::string::npos)
        << stRun.strOut;
    std::string strAsked;
    for (const std::string& strLine : stCase.vecLines) strAsked += "\n    " + strLine;
    EXPECT_NE(stRun.strOut.find(strAsked + "\n"), std::string::npos) << stRun.strOut;
    EXPECT_NE(stRun.strOut.find("port 1: what to try: Old TLS: the camera"), std::string::npos)
        << stRun.strOut;
    for (const char* pcNever : {"plain HTTP", "Try http://", "pinned:"}) {
      EXPECT_EQ(stRun.strOut.find(pcNever), std::string::npos) << pcNever << "\n" << stRun.strOut;
    }
  }
  // trust writes both lines after asking (the file holds neither).
  std::remove(oTrust.path().c_str());
  zqtest::tagRunOptions stAnswer;
  stAnswer.strStdinFile = oDir.write("answer", "y\n");
  const tagRunResult stTrust = runZqHost({"trust", strUrl}, oDir.path(), stAnswer);
  EXPECT_EQ(stTrust.iExitCode, 0) << stTrust.strOut << stTrust.strErr;
  EXPECT_NE(stTrust.strOut.find("the lines for " + oTrust.path() + ":\n    " + strPinLine +
                                "\n    " + strOldLine + "\n"),
            std::string::npos)
      << stTrust.strOut;
  EXPECT_NE(stTrust.strOut.find("Add them to " + oTrust.path() + "? [y/N]"), std::string::npos)
      << stTrust.strOut;
  EXPECT_EQ(oTrust.text(), strPinLine + "\n" + strOldLine + "\n");
  const tagRunResult stAfter = runZqHost({"check", strUrl}, oDir.path());
  EXPECT_EQ(stAfter.iExitCode, 0) << stAfter.strOut << stAfter.strErr;
  EXPECT_NE(stAfter.strOut.find("port 1: pinned: " + oTrust.path()), std::string::npos)
      << stAfter.strOut;
  EXPECT_NE(stAfter.strOut.find("port 1: old TLS: " + oTrust.path() +
                                " allows this camera TLS 1.0 and 1.1, weak keys and SHA-1 (" +
                                strOldLine + "), for its connections alone"),
            std::string::npos)
      << stAfter.strOut;
}
