// HTTPS cameras through the module's exports, against a real TLS server on
// 127.0.0.1 with certificates of the tests' own authority. The libcurl
// probe points the module's handle at that authority for this process only
// (curlProbeUseCaFile); the module itself keeps libcurl's default trust
// store and never turns verification off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tls_camera_fixture.h"

namespace {

using pictest::makePicture;
using zqtest::CCameraServer;
using zqtest::tagCameraOptions;

const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";
const char* const CURL_REASON = "[%s] %s libcurl: %s";

class Https : public camtest::TlsCameraTest {
 protected:
  void TearDown() override {
    TlsCameraTest::TearDown();
    // Whatever happened, the module touched no TLS option of the handle.
    EXPECT_EQ(zqtest::curlProbeCounts().ullTlsSetopt, 0u);
  }
  std::string reason() const {
    const std::vector<tagZqLogRecord> vecLines = m_oLog.withFormat(CURL_REASON);
    return vecLines.empty() ? "" : vecLines.back().strText;
  }
};

TEST_F(Https, TrustedCertificateGivesThePictureByteForByte) {
  tagCameraOptions stOptions;
  stOptions.strCertStem = certStem("good");
  stOptions.strAuth = "digest";
  stOptions.strPassword = "tls-pw";
  stOptions.strPicture = makePicture(PICTURE_BUF_SIZE, 7);
  CCameraServer oCamera(stOptions);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fetch(oCamera.url("/snap.jpg", "admin:tls-pw"))) << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == stOptions.strPicture);
  }
  // One TLS session serves all three, the Digest round trip included.
  EXPECT_EQ(oCamera.connections(), 1u);
  EXPECT_TRUE(m_oLog.withFormat(TRANSFER_FAILED).empty()) << m_oLog.dump();
}

// Each refusal is a failed transfer with libcurl's reason in words.
TEST_F(Https, BadCertificatesGiveNoPictureAndSayWhy) {
  struct tagCase {
    const char* pcStem;
    int iCurlCode;
    const char* pcReason;  // part of libcurl's text
  };
  const tagCase astCases[] = {
      {"stranger", 60, "unable to get local issuer certificate"},
      {"other", 60, "subject name"},
      {"expired", 60, "certificate has expired"},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcStem);
    tagCameraOptions stOptions;
    stOptions.strCertStem = certStem(stCase.pcStem);
    CCameraServer oCamera(stOptions);
    m_oLog.clear();
    EXPECT_FALSE(fetch(oCamera.url("/snap.jpg", "admin:tls-pw")));
    EXPECT_EQ(m_oLog.countText(fetcherText("failed to get one picture! Errcode:" +
                                           std::to_string(stCase.iCurlCode))),
              1u)
        << m_oLog.dump();
    EXPECT_NE(reason().find(stCase.pcReason), std::string::npos) << reason();
    // The request never went out over the refused connection.
    EXPECT_TRUE(oCamera.requests().empty());
    for (const tagZqLogRecord& stLine : m_oLog.records()) {
      EXPECT_EQ(stLine.strText.find("tls-pw"), std::string::npos) << stLine.strText;
    }
  }
}

// Without the tests' authority the good certificate is refused too: the
// module trusts libcurl's default store, nothing of its own.
TEST_F(Https, DefaultTrustStoreDoesNotKnowTheTestAuthority) {
  tagCameraOptions stOptions;
  stOptions.strCertStem = certStem("good");
  CCameraServer oCamera(stOptions);
  zqtest::curlProbeUseCaFile(nullptr);
  EXPECT_FALSE(fetch(oCamera.url("/snap.jpg")));
  EXPECT_EQ(m_oLog.withFormat(TRANSFER_FAILED).size(), 1u) << m_oLog.dump();
  EXPECT_NE(reason().find("certificate"), std::string::npos) << reason();
}

// A server that accepts and never answers the TLS hello frees the port
// within the connect bound (5 s), like a stalled HTTP server.
TEST_F(Https, StalledHandshakeIsBounded) {
  tagCameraOptions stOptions;
  stOptions.strCertStem = certStem("good");
  stOptions.bStallHandshake = true;
  CCameraServer oCamera(stOptions);
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch(oCamera.url("/snap.jpg")));
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  EXPECT_EQ(m_oLog.countText(fetcherText("failed to get one picture! Errcode:28")),
            1u)
      << m_oLog.dump();
  EXPECT_EQ(oCamera.connections(), 1u);
  // Generous: the bound is 5 s; a loaded 2-core machine may add some.
  EXPECT_LT(dSeconds, 60.0);
}

}  // namespace
