// The camera trust file against real TLS cameras on 127.0.0.1: pins of a
// camera's own key, an authority file for the module alone, the file read
// again when it changes, and its bad lines. The libcurl probe gives the
// module's handle the tests' authority as its system store
// (tls_camera_fixture.h); the trust file is this test's own
// (ZQ_IMAGE_SOURCE_TRUST), and the expected pins are Python's
// (make_test_certs.py).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "picture_reader.h"
#include "tls_camera_fixture.h"

namespace {

using pictest::makePicture;
using zqtest::CCameraServer;
using zqtest::tagCameraOptions;

const char* const TRUST_LINE = "[%s] %s fetch trust: %s; key \"%s\"";
const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";
const char* const BAD_LINE = "[%s] %s trust file %s line %u: %s. The line counts for nothing.";
const char* const REFUSED_AUTHORITY =
    "[%s] %s trust file %s line %u: authority file %s refused: %s. The line counts for nothing.";
const char* const BAD_AUTHORITY =
    "[%s] %s trust file %s line %u: authority file %s holds no certificate that can be read. The "
    "line counts for nothing.";

// What one fetch came to.
struct tagOutcome {
  bool bPicture = false;
  int iCurlCode = 0;   // of the failure line, 0 without one
  std::string strTrust;  // of the trust line, "" without one
  std::string strKey;
};

std::string afterLast(const std::string& strText, const std::string& strMark) {
  const size_t uAt = strText.rfind(strMark);
  return uAt == std::string::npos ? "" : strText.substr(uAt + strMark.size());
}

class Trust : public camtest::TlsCameraTest {
 protected:
  void SetUp() override {
    TlsCameraTest::SetUp();
    m_strFile = s_pCerts->dir() + "/trust";
    std::remove(m_strFile.c_str());
    const char* pcOld = getenv("ZQ_IMAGE_SOURCE_TRUST");
    m_strOldTrust = pcOld != nullptr ? pcOld : "";
    ASSERT_EQ(setenv("ZQ_IMAGE_SOURCE_TRUST", m_strFile.c_str(), 1), 0);
  }
  void TearDown() override {
    // Back to the file ctest names (never the machine's).
    setenv("ZQ_IMAGE_SOURCE_TRUST", m_strOldTrust.c_str(), 1);
    std::remove(m_strFile.c_str());
    TlsCameraTest::TearDown();
  }

  // {PORT}, {OTHERPORT}, {DIR} and {PIN:STEM} of strText filled in.
  std::string fill(std::string strText, int iPort) const {
    const std::pair<std::string, std::string> aReplace[] = {
        {"{PORT}", std::to_string(iPort)},
        {"{OTHERPORT}", std::to_string(iPort + 1)},
        {"{DIR}", s_pCerts->dir()}};
    for (const auto& oPair : aReplace) {
      for (size_t uAt; (uAt = strText.find(oPair.first)) != std::string::npos;) {
        strText.replace(uAt, oPair.first.size(), oPair.second);
      }
    }
    for (size_t uAt; (uAt = strText.find("{PIN:")) != std::string::npos;) {
      const size_t uEnd = strText.find('}', uAt);
      strText.replace(uAt, uEnd + 1 - uAt, s_pCerts->pin(strText.substr(uAt + 5, uEnd - uAt - 5)));
    }
    return strText;
  }

  // Replaces the trust file (a new file, as editors write them), with
  // iMode; null removes it. The module looks at the file at most once a
  // second: this waits until the next fetch is a second past the last one.
  void writeTrust(const char* pcText, int iPort, mode_t iMode = 0644) {
    if (pcText == nullptr) {
      std::remove(m_strFile.c_str());
      waitPastTheLastLook();
    } else {
      writeTrustText(pcText, iPort, iMode);
    }
  }
  // The same with a text that may hold any byte.
  void writeTrustText(const std::string& strText, int iPort, mode_t iMode = 0644) {
    {
      const std::string strTemp = m_strFile + ".new";
      {
        std::ofstream oOut(strTemp, std::ios::trunc | std::ios::binary);
        oOut << fill(strText, iPort);
        ASSERT_TRUE(oOut.good()) << strTemp;
      }
      ASSERT_EQ(chmod(strTemp.c_str(), iMode), 0) << strTemp;
      ASSERT_EQ(std::rename(strTemp.c_str(), m_strFile.c_str()), 0) << m_strFile;
    }
    waitPastTheLastLook();
  }
  void waitPastTheLastLook() {
    std::this_thread::sleep_until(m_tLastFetch + std::chrono::milliseconds(1100));
  }

  tagOutcome fetchOnce(const std::string& strUrl) {
    m_oLog.clear();
    tagOutcome stOutcome;
    stOutcome.bPicture = fetch(strUrl);
    m_tLastFetch = std::chrono::steady_clock::now();
    const std::vector<tagZqLogRecord> vecFailed = m_oLog.withFormat(TRANSFER_FAILED);
    if (!vecFailed.empty()) {
      stOutcome.iCurlCode = std::stoi(afterLast(vecFailed.back().strText, "Errcode:"));
    }
    const std::vector<tagZqLogRecord> vecTrust = m_oLog.withFormat(TRUST_LINE);
    EXPECT_LE(vecTrust.size(), 1u) << m_oLog.dump();
    if (!vecTrust.empty()) {
      const std::string& strText = vecTrust.back().strText;
      const std::string strTail = afterLast(strText, "fetch trust: ");
      stOutcome.strTrust = strTail.substr(0, strTail.find(';'));
      stOutcome.strKey = afterLast(strText, "key \"");
      if (!stOutcome.strKey.empty()) stOutcome.strKey.pop_back();  // the closing quote
    }
    return stOutcome;
  }

  static CCameraServer* camera(const char* pcStem, const std::string& strPicture) {
    tagCameraOptions stOptions;
    stOptions.strCertStem = certStem(pcStem);
    stOptions.strPicture = strPicture;
    return new CCameraServer(stOptions);
  }

  std::string m_strFile;
  std::string m_strOldTrust;
  std::chrono::steady_clock::time_point m_tLastFetch = std::chrono::steady_clock::now();
};

// Each rule of the file decides for its own camera only: a pin for that
// host and port (443 without one), an authority for every camera, the
// system store always.
TEST_F(Trust, EachRuleDecidesForItsCameraOnly) {
  struct tagCase {
    const char* pcWhat;
    const char* pcStem;   // the camera's certificate
    const char* pcRules;  // the trust file; null for none
    bool bPicture;
    const char* pcTrust;  // of the trust line
    int iCurlCode;
    bool bKeySeen;  // a chain that leads to no authority ends the handshake unseen
  };
  const tagCase astCases[] = {
      {"a self-signed camera for another name, no file", "selfsigned", nullptr, false, "refused",
       60, false},
      {"the same with its pin", "selfsigned", "pin 127.0.0.1:{PORT} {PIN:selfsigned}\n", true,
       "pin", 0, true},
      {"the same, the host in capitals", "selfsigned", "pin 127.0.0.1:{PORT} {PIN:selfsigned}\n",
       true, "pin", 0, true},
      {"a pin of another key", "selfsigned", "pin 127.0.0.1:{PORT} {PIN:good}\n", false,
       "refused", 90, true},
      {"a pin for another port", "selfsigned", "pin 127.0.0.1:{OTHERPORT} {PIN:selfsigned}\n",
       false, "refused", 60, false},
      {"a pin without a port (443)", "selfsigned", "pin 127.0.0.1 {PIN:selfsigned}\n", false,
       "refused", 60, false},
      {"a pin for another name of the address", "selfsigned",
       "pin localhost:{PORT} {PIN:selfsigned}\n", false, "refused", 60, false},
      {"an expired certificate with its pin", "expired", "pin 127.0.0.1:{PORT} {PIN:expired}\n",
       true, "pin", 0, true},
      {"a certificate for another name with its pin", "other",
       "pin 127.0.0.1:{PORT} {PIN:selfsigned}\npin 127.0.0.1:{PORT} {PIN:other}\n", true, "pin",
       0, true},
      {"the system store, no file", "good", nullptr, true, "system", 0, true},
      {"the system store beside an authority file", "good", "authority {DIR}/stranger-ca.pem\n",
       true, "system", 0, true},
      {"an unknown authority, no rule for it", "stranger", "# none\npin 10.0.0.9 {PIN:good}\n",
       false, "refused", 60, false},
      {"the module's authority", "stranger", "authority {DIR}/stranger-ca.pem\n", true,
       "authority", 0, true},
      {"an authority does not excuse another name", "selfsigned",
       "authority {DIR}/selfsigned.pem\n", false, "refused", 60, true},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcWhat);
    const std::string strPicture = makePicture(20000, 3);
    std::unique_ptr<CCameraServer> pCamera(camera(stCase.pcStem, strPicture));
    writeTrust(stCase.pcRules, pCamera->port());
    std::string strUrl = pCamera->url("/snap.jpg");
    if (std::string(stCase.pcWhat).find("capitals") != std::string::npos) {
      strUrl = "HTTPS://127.0.0.1:" + std::to_string(pCamera->port()) + "/snap.jpg";
    }
    const tagOutcome stOutcome = fetchOnce(strUrl);
    EXPECT_EQ(stOutcome.bPicture, stCase.bPicture) << m_oLog.dump();
    if (stOutcome.bPicture) {
      EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
    }
    EXPECT_EQ(stOutcome.iCurlCode, stCase.iCurlCode) << m_oLog.dump();
    EXPECT_EQ(stOutcome.strTrust, stCase.pcTrust) << m_oLog.dump();
    EXPECT_EQ(stOutcome.strKey, stCase.bKeySeen ? s_pCerts->pin(stCase.pcStem) : "");
    // Refused in the handshake: nothing went out to the camera.
    if (!stCase.bPicture) {
      EXPECT_TRUE(pCamera->requests().empty());
    }
  }
}

// A key that is not the pinned one: its own line, with the camera and the
// key it showed, so that the administrator can tell and pin it.
TEST_F(Trust, ChangedKeySaysSoAndShowsTheKeySeen) {
  std::unique_ptr<CCameraServer> pCamera(camera("selfsigned", "picture"));
  writeTrust("pin 127.0.0.1:{PORT} {PIN:good}\n", pCamera->port());
  EXPECT_FALSE(fetchOnce(pCamera->url("/snap.jpg")).bPicture);
  const std::vector<tagZqLogRecord> vecChanged = m_oLog.withFormat(
      "[%s] %s the camera %s showed another key than the trust file pins: the camera's key "
      "changed (a new camera, or someone in between). No picture. It showed %s");
  ASSERT_EQ(vecChanged.size(), 1u) << m_oLog.dump();
  EXPECT_EQ(vecChanged[0].enLevel, LOG_LEVEL_ERROR);
  EXPECT_EQ(vecChanged[0].strText,
            fetcherText("the camera 127.0.0.1:" + std::to_string(pCamera->port()) +
                        " showed another key than the trust file pins: the camera's key changed "
                        "(a new camera, or someone in between). No picture. It showed " +
                        s_pCerts->pin("selfsigned")));
}

// The file is read again when it changes, and the next fetch follows it,
// also over a connection kept from before the change.
TEST_F(Trust, ChangesTakeEffectOnTheNextFetch) {
  const std::string strPicture = makePicture(9000, 5);
  std::unique_ptr<CCameraServer> pCamera(camera("selfsigned", strPicture));
  const std::string strUrl = pCamera->url("/snap.jpg");
  const int iPort = pCamera->port();
  EXPECT_EQ(fetchOnce(strUrl).iCurlCode, 60);

  const size_t uRefused = pCamera->connections();
  writeTrust("pin 127.0.0.1:{PORT} {PIN:selfsigned}\n", iPort);
  tagOutcome stOutcome = fetchOnce(strUrl);
  EXPECT_TRUE(stOutcome.bPicture) << m_oLog.dump();
  EXPECT_EQ(stOutcome.strTrust, "pin");
  // A kept connection keeps the trust it was made with.
  stOutcome = fetchOnce(strUrl);
  EXPECT_TRUE(stOutcome.bPicture) << m_oLog.dump();
  EXPECT_EQ(stOutcome.strTrust, "pin");
  EXPECT_EQ(pCamera->connections(), uRefused + 1);

  // The kept connection is given up: the new pin decides.
  writeTrust("pin 127.0.0.1:{PORT} {PIN:good}\n", iPort);
  stOutcome = fetchOnce(strUrl);
  EXPECT_FALSE(stOutcome.bPicture);
  EXPECT_EQ(stOutcome.iCurlCode, 90) << m_oLog.dump();

  writeTrust("pin 127.0.0.1:{PORT} {PIN:selfsigned}\n", iPort);
  EXPECT_TRUE(fetchOnce(strUrl).bPicture) << m_oLog.dump();
  writeTrust(nullptr, iPort);
  stOutcome = fetchOnce(strUrl);
  EXPECT_EQ(stOutcome.iCurlCode, 60) << m_oLog.dump();
  EXPECT_EQ(stOutcome.strTrust, "refused");
}

// libcurl would go on over a connection made with an authority that the
// file no longer names (the authorities are no part of what libcurl
// compares when it picks a kept connection): the module gives it up.
TEST_F(Trust, RemovingAnAuthorityEndsWhatItTrusted) {
  std::unique_ptr<CCameraServer> pCamera(camera("stranger", "picture"));
  const std::string strUrl = pCamera->url("/snap.jpg");
  writeTrust("authority {DIR}/stranger-ca.pem\n", pCamera->port());
  for (int i = 0; i < 2; ++i) {
    const tagOutcome stOutcome = fetchOnce(strUrl);
    EXPECT_TRUE(stOutcome.bPicture) << m_oLog.dump();
    EXPECT_EQ(stOutcome.strTrust, "authority");
  }
  EXPECT_EQ(pCamera->connections(), 1u);
  writeTrust("# the authority is gone\npin 10.0.0.9 {PIN:good}\n", pCamera->port());
  const tagOutcome stOutcome = fetchOnce(strUrl);
  EXPECT_EQ(stOutcome.iCurlCode, 60) << m_oLog.dump();
  EXPECT_EQ(stOutcome.strTrust, "refused");
  EXPECT_EQ(pCamera->connections(), 2u);
}

// Each bad line gets one line naming its number and what is wrong; the
// good lines still count.
TEST_F(Trust, BadLinesAreNamedAndTheGoodOnesCount) {
  const struct {
    unsigned uLine;
    std::string strText;
    const char* pcWhat;  // part of the log line; null for a good line
  } astLines[] = {
      {1, "# the yard's cameras", nullptr},
      {2, "", nullptr},
      {3, "pin 127.0.0.1:{PORT} sha256//short=", "the key is not \"sha256//\" and 44 base64"},
      {4, "pim 127.0.0.1:{PORT} {PIN:selfsigned}", "unknown rule \"pim\""},
      {5, "pin fd00::1 {PIN:selfsigned}", "an IPv6 address goes in brackets"},
      {6, "pin [fd00::1 {PIN:selfsigned}", "IPv6 address is not in brackets"},
      {7, "pin 127.0.0.1:70000 {PIN:selfsigned}", "port is not a number from 1 to 65535"},
      {8, "pin 127.0.0.1:{PORT}", "a pin line is \"pin HOST[:PORT] sha256//BASE64\""},
      {9, "authority certs/camera.pem", "an authority line is"},
      {10, "authority {DIR}/missing.pem", "authority file {DIR}/missing.pem refused: it is not there"},
      {11, "  pin 127.0.0.1:{PORT} {PIN:selfsigned}   # the yard", nullptr},
      {12, "pin [::1]:8443 {PIN:good}", nullptr},
      {13, "authority {DIR}/trust", "holds no certificate"},
      {14, "pin [0:0::1]:8443 {PIN:good}",
       "libcurl names this camera [::1] in every URL, never [0:0::1]: the pin can never apply; "
       "the line that would begins pin [::1]:8443"},
      {15, "pin 127.1:{PORT} {PIN:good}", "libcurl names this camera 127.0.0.1 in every URL"},
      {16, "pin\x1b[2J\x1b[31m 127.0.0.1 {PIN:good}", "unknown rule \"pin\\x1B[2J\\x1B[31m\""},
      {17, std::string("pin\0x 127.0.0.1 {PIN:good}", 26), "unknown rule \"pin\\x00x\""},
  };
  std::string strText;
  for (const auto& stLine : astLines) strText += stLine.strText + "\n";
  std::unique_ptr<CCameraServer> pCamera(camera("selfsigned", "picture"));
  writeTrustText(strText, pCamera->port());
  const tagOutcome stOutcome = fetchOnce(pCamera->url("/snap.jpg"));
  EXPECT_TRUE(stOutcome.bPicture) << m_oLog.dump();
  EXPECT_EQ(stOutcome.strTrust, "pin");
  size_t uBad = 0;
  for (const auto& stLine : astLines) {
    if (stLine.pcWhat == nullptr) continue;
    ++uBad;
    SCOPED_TRACE(stLine.uLine);
    const std::string strStart = "trust file " + m_strFile + " line " +
                                 std::to_string(stLine.uLine) + ": ";
    ASSERT_EQ(m_oLog.countText(strStart), 1u) << m_oLog.dump();
    for (const tagZqLogRecord& stRecord : m_oLog.records()) {
      if (stRecord.strText.find(strStart) == std::string::npos) continue;
      EXPECT_NE(stRecord.strText.find(fill(stLine.pcWhat, pCamera->port())), std::string::npos)
          << stRecord.strText;
      EXPECT_EQ(stRecord.enLevel, LOG_LEVEL_ERROR);
      // The fetch that read the file names its port.
      EXPECT_EQ(stRecord.strText.rfind("[CCameraTrust::current] " + pictest::portTag(m_ulPort) +
                                           " " + strStart,
                                       0),
                0u)
          << stRecord.strText;
    }
  }
  EXPECT_EQ(m_oLog.withFormat(BAD_LINE).size() + m_oLog.withFormat(BAD_AUTHORITY).size() +
                m_oLog.withFormat(REFUSED_AUTHORITY).size(),
            uBad)
      << m_oLog.dump();
  // A fetch that finds the file unchanged reads it no more.
  waitPastTheLastLook();
  EXPECT_TRUE(fetchOnce(pCamera->url("/snap.jpg")).bPicture);
  EXPECT_EQ(m_oLog.withFormat(BAD_LINE).size(), 0u) << m_oLog.dump();
}

// A file that every user may write could pin anybody's key: refused with
// a line of its own, as if there were none, until its mode is mended.
TEST_F(Trust, WorldWritableFileIsRefused) {
  std::unique_ptr<CCameraServer> pCamera(camera("selfsigned", "picture"));
  writeTrust("pin 127.0.0.1:{PORT} {PIN:selfsigned}\n", pCamera->port(), 0666);
  tagOutcome stOutcome = fetchOnce(pCamera->url("/snap.jpg"));
  EXPECT_EQ(stOutcome.iCurlCode, 60) << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText("trust file " + m_strFile +
                             " refused: the file is writable by every user. The module trusts the "
                             "system store alone."),
            1u)
      << m_oLog.dump();
  ASSERT_EQ(chmod(m_strFile.c_str(), 0644), 0);
  waitPastTheLastLook();
  EXPECT_TRUE(fetchOnce(pCamera->url("/snap.jpg")).bPicture) << m_oLog.dump();
}

// A file without a rule, or one that cannot be read, leaves the handle as
// without the file: not one TLS option set.
TEST_F(Trust, FileWithoutRulesTouchesNoTlsOption) {
  const struct {
    const char* pcWhat;
    bool bDirectory;
    const char* pcText;
    const char* pcLine;  // a line the module must write, "" for none
  } astCases[] = {
      {"only comments", false, "# nothing yet\n\n", ""},
      {"empty", false, "", ""},
      {"a folder", true, nullptr, "refused: not a regular file but a directory"},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcWhat);
    std::unique_ptr<CCameraServer> pCamera(camera("good", "picture"));
    if (stCase.bDirectory) {
      std::remove(m_strFile.c_str());
      ASSERT_EQ(mkdir(m_strFile.c_str(), 0755), 0);
      waitPastTheLastLook();
    } else {
      writeTrust(stCase.pcText, pCamera->port());
    }
    zqtest::curlProbeReset();
    const tagOutcome stOutcome = fetchOnce(pCamera->url("/snap.jpg"));
    EXPECT_TRUE(stOutcome.bPicture) << m_oLog.dump();
    EXPECT_EQ(stOutcome.strTrust, "system");
    EXPECT_EQ(zqtest::curlProbeCounts().ullTlsSetopt, 0u);
    if (stCase.pcLine[0] != '\0') {
      EXPECT_EQ(m_oLog.countText(stCase.pcLine), 1u) << m_oLog.dump();
    }
    if (stCase.bDirectory) rmdir(m_strFile.c_str());
  }
}

// Filters on their own threads share the one reading of the file while it
// is replaced again and again with the same rules: every fetch is pinned,
// none goes without the file's rules.
TEST_F(Trust, FiltersOnManyThreadsShareTheFileWhileItChanges) {
  constexpr int FILTERS = 4;
  const std::string strPicture = makePicture(12000, 8);
  std::unique_ptr<CCameraServer> pCamera(camera("selfsigned", strPicture));
  const char* const pcRules = "pin 127.0.0.1:{PORT} {PIN:selfsigned}\n";
  writeTrust(pcRules, pCamera->port());
  std::atomic<bool> bStop{false};
  auto fnFetcher = [&](uint32_t ulPort) {
    size_t uPictures = 0;
    CISourceFilter* pFilter = zqtest::module().createSourceFilter(ulPort, "trust-test");
    if (pFilter == nullptr || pFilter->openDestSource() != SRC_OK) return uPictures;
    zqtest::CPictureReader oReader(pFilter, 2044, 1);
    pFilter->sendDataPacket("p", 1, 0);
    if (oReader.readPictures(1, 100)) {
      while (!bStop) {
        const size_t uBefore = oReader.pictures().size();
        pFilter->setLocalAddr(pCamera->url("/snap.jpg"), 0);
        oReader.drain();
        if (oReader.pictures().size() != uBefore + 1 || oReader.pictures().back() != strPicture) {
          break;
        }
        ++uPictures;
      }
    }
    zqtest::module().deleteSourceFilter(ulPort);
    return uPictures;
  };
  std::vector<std::future<size_t>> vecFetchers;
  for (int i = 0; i < FILTERS; ++i) {
    vecFetchers.push_back(std::async(std::launch::async, fnFetcher, pictest::nextPort()));
  }
  // Each new file is a new reading; a look comes at most once a second.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    writeTrust(pcRules, pCamera->port());
  }
  bStop = true;
  for (std::future<size_t>& oFetcher : vecFetchers) {
    ASSERT_EQ(oFetcher.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a filter's fetch did not end within 60 s";
    EXPECT_GT(oFetcher.get(), 0u) << m_oLog.dump();
  }
  EXPECT_EQ(m_oLog.withFormat(TRANSFER_FAILED).size(), 0u) << m_oLog.dump();
  EXPECT_GE(m_oLog.countText("trust file " + m_strFile + " read: 1 pinned keys"), 2u)
      << m_oLog.dump();
}

}  // namespace
