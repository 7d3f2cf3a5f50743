// A camera of a few years ago (TLS 1.0 only, an RSA-1024 key, a SHA-1
// signature; camera_server.py --old-tls) against the machine's OpenSSL:
// refused with a line that says which and what the trust file needs, and
// given pictures with its pin and an old-tls line, for its own connections
// alone. The trust file is this test's own (ZQ_IMAGE_SOURCE_TRUST).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tls_camera_fixture.h"

namespace {

using zqtest::CCameraServer;
using zqtest::tagCameraOptions;

const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";
const char* const OLD_TLS_LINE =
    "[%s] %s the camera %s %s, which this machine's TLS settings refuse. No picture. To allow it "
    "for this camera alone, the trust file needs %s";

class OldTls : public camtest::TlsCameraTest {
 protected:
  void SetUp() override {
    TlsCameraTest::SetUp();
    const char* pcOld = getenv("ZQ_IMAGE_SOURCE_TRUST");
    m_strOldTrust = pcOld != nullptr ? pcOld : "";
    m_strFile = s_pCerts->dir() + "/trust";
    tagCameraOptions stOptions;
    stOptions.strCertStem = certStem("oldcam");
    stOptions.bOldTls = true;
    stOptions.strPicture = "the old camera's picture";
    m_pOld = std::make_unique<CCameraServer>(stOptions);
    stOptions.strCertStem = certStem("selfsigned");
    stOptions.bOldTls = false;
    stOptions.strPicture = "the new camera's picture";
    m_pNew = std::make_unique<CCameraServer>(stOptions);
  }
  void TearDown() override {
    setenv("ZQ_IMAGE_SOURCE_TRUST", m_strOldTrust.c_str(), 1);
    m_pOld.reset();
    m_pNew.reset();
    TlsCameraTest::TearDown();
  }

  std::string camera(const CCameraServer& oCamera) const {
    return "127.0.0.1:" + std::to_string(oCamera.port());
  }
  std::string fill(std::string strText) const {
    const std::pair<std::string, std::string> aReplace[] = {
        {"{OLD}", camera(*m_pOld)},
        {"{NEW}", camera(*m_pNew)},
        {"{OLDPIN}", s_pCerts->pin("oldcam")},
        {"{NEWPIN}", s_pCerts->pin("selfsigned")}};
    for (const auto& oPair : aReplace) {
      for (size_t uAt; (uAt = strText.find(oPair.first)) != std::string::npos;) {
        strText.replace(uAt, oPair.first.size(), oPair.second);
      }
    }
    return strText;
  }
  // A new file (null: none) past the module's once-a-second look.
  void writeTrust(const char* pcText) {
    std::this_thread::sleep_until(m_tLastFetch + std::chrono::milliseconds(1100));
    const std::string strPath = m_strFile + std::to_string(++m_iFile);
    if (pcText != nullptr) {
      std::ofstream(strPath, std::ios::trunc) << fill(pcText);
      ASSERT_EQ(chmod(strPath.c_str(), 0644), 0);
    }
    setenv("ZQ_IMAGE_SOURCE_TRUST", strPath.c_str(), 1);
  }
  bool fetchFrom(const CCameraServer& oCamera) {
    m_oLog.clear();
    const bool bPicture = fetch(oCamera.url("/snap.jpg"));
    m_tLastFetch = std::chrono::steady_clock::now();
    return bPicture;
  }
  int curlCode() const {
    const std::vector<tagZqLogRecord> vecFailed = m_oLog.withFormat(TRANSFER_FAILED);
    if (vecFailed.empty()) return 0;
    const std::string& strText = vecFailed.back().strText;
    return std::stoi(strText.substr(strText.rfind("Errcode:") + 8));
  }

  std::unique_ptr<CCameraServer> m_pOld;
  std::unique_ptr<CCameraServer> m_pNew;
  std::string m_strFile;
  std::string m_strOldTrust;
  int m_iFile = 0;
  std::chrono::steady_clock::time_point m_tLastFetch = std::chrono::steady_clock::now();
};

// Each row: the trust file, the camera fetched, what came and the line
// that says why.
TEST_F(OldTls, AllowedOnlyWithThePinAndTheLineOfThatCamera) {
  const struct {
    const char* pcWhat;
    const char* pcTrust;  // null: no file
    bool bOldCamera;
    bool bPicture;
    int iCurlCode;
    const char* pcLine;  // part of a line the module logs, "" for none
    const char* pcTls;   // the fetch report's TLS version, "" when no handshake ended
  } astRows[] = {
      {"no trust file", nullptr, true, false, 60,
       "the camera {OLD} has a key too weak for this machine's TLS (such as RSA of 1024 bits), "
       "which this machine's TLS settings refuse. No picture. To allow it for this camera "
       "alone, the trust file needs its pin line and the line old-tls {OLD} (zq-host trust URL "
       "writes both)",
       ""},
      {"its pin alone", "pin {OLD} {OLDPIN}\n", true, false, 35,
       "the camera {OLD} signs with SHA-1 (in its certificate, or in its handshake as TLS 1.0 "
       "and 1.1 do), which this machine's TLS settings refuse. No picture. To allow it for this "
       "camera alone, the trust file needs the line old-tls {OLD} beside its pin",
       ""},
      {"its pin and the old-tls line", "old-tls {OLD}\npin {OLD} {OLDPIN}\n", true, true, 0,
       "trust file ", "TLSv1"},
      {"the old-tls line without a pin", "old-tls {OLD}\npin {NEW} {NEWPIN}\n", true, false, 60,
       "line 1: old TLS is allowed only for a camera whose key is pinned, and no pin line names "
       "{OLD}. The line counts for nothing.",
       ""},
      {"another camera's old-tls line keeps this one's defaults",
       "old-tls {OLD}\npin {OLD} {OLDPIN}\npin {NEW} {NEWPIN}\n", false, true, 0, "",
       "TLSv1.3"},
      {"its own old-tls line lets it speak what it can", "old-tls {NEW}\npin {NEW} {NEWPIN}\n",
       false, true, 0, "", "TLSv1.3"},
  };
  for (const auto& stRow : astRows) {
    SCOPED_TRACE(stRow.pcWhat);
    writeTrust(stRow.pcTrust);
    if (HasFatalFailure()) return;
    const CCameraServer& oCamera = stRow.bOldCamera ? *m_pOld : *m_pNew;
    const bool bPicture = fetchFrom(oCamera);
    EXPECT_EQ(bPicture, stRow.bPicture) << m_oLog.dump();
    EXPECT_EQ(curlCode(), stRow.iCurlCode) << m_oLog.dump();
    if (bPicture) {
      EXPECT_EQ(m_oReader.pictures().back(),
                stRow.bOldCamera ? "the old camera's picture" : "the new camera's picture");
    }
    if (stRow.pcLine[0] != '\0') {
      EXPECT_EQ(m_oLog.countText(fill(stRow.pcLine)), 1u) << fill(stRow.pcLine) << "\n"
                                                          << m_oLog.dump();
    }
    // A refused camera gets the line that says what to add; none other does.
    EXPECT_EQ(m_oLog.withFormat(OLD_TLS_LINE).size(), stRow.bPicture ? 0u : 1u) << m_oLog.dump();
    if (stRow.pcTls[0] != '\0') {
      EXPECT_EQ(m_oLog.countText(std::string("tls \"") + stRow.pcTls + "\""), 1u)
          << m_oLog.dump();
    }
  }
}

}  // namespace
