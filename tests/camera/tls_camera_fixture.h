// The camera tests' fixture for HTTPS cameras: the tests' own certificates,
// made once per test program, and the libcurl probe pointing the module's
// handle at their authority for this process only (curlProbeUseCaFile).
// For test programs that link the probe (found_add_probe_test).
#ifndef ZQ_TESTS_CAMERA_TLS_CAMERA_FIXTURE_H_
#define ZQ_TESTS_CAMERA_TLS_CAMERA_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>

#include "camera_fixture.h"
#include "camera_server.h"
#include "curl_probe.h"

namespace camtest {

class TlsCameraTest : public CameraTest {
 protected:
  static void SetUpTestSuite() { s_pCerts = std::make_unique<zqtest::CTestCertificates>(); }
  static void TearDownTestSuite() { s_pCerts.reset(); }
  void SetUp() override {
    ASSERT_TRUE(zqtest::curlProbeInterposes());
    zqtest::curlProbeUseCaFile(s_pCerts->caFile().c_str());
    zqtest::curlProbeReset();
    CameraTest::SetUp();
  }
  void TearDown() override {
    CameraTest::TearDown();
    zqtest::curlProbeUseCaFile(nullptr);
  }
  // "DIR/STEM" of one of the tests' certificates (tagCameraOptions::strCertStem).
  static std::string certStem(const char* pcName) { return s_pCerts->stem(pcName); }

  static inline std::unique_ptr<zqtest::CTestCertificates> s_pCerts;
};

}  // namespace camtest

#endif  // ZQ_TESTS_CAMERA_TLS_CAMERA_FIXTURE_H_
