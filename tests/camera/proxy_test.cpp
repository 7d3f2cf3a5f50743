// Cameras are reached directly, whatever proxy the host process's
// environment names: a recording proxy on 127.0.0.1 named in each proxy
// variable libcurl reads sees nothing, and the picture comes from the
// camera, its credentials with it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tls_camera_fixture.h"
#include "recording_listener.h"

namespace {

using pictest::makePicture;
using zqtest::CCameraServer;
using zqtest::CRecordingListener;
using zqtest::tagCameraOptions;

// Sets a variable for the object's life and puts the old value back.
class CScopedEnv {
 public:
  CScopedEnv(const char* pcName, const std::string& strValue) : m_strName(pcName) {
    const char* pcOld = getenv(pcName);
    m_bHadOld = pcOld != nullptr;
    if (m_bHadOld) m_strOld = pcOld;
    setenv(pcName, strValue.c_str(), 1);
  }
  ~CScopedEnv() {
    if (m_bHadOld) {
      setenv(m_strName.c_str(), m_strOld.c_str(), 1);
    } else {
      unsetenv(m_strName.c_str());
    }
  }
  CScopedEnv(const CScopedEnv&) = delete;
  CScopedEnv& operator=(const CScopedEnv&) = delete;

 private:
  std::string m_strName;
  std::string m_strOld;
  bool m_bHadOld = false;
};

using Proxy = camtest::TlsCameraTest;

TEST_F(Proxy, ProxyVariablesAreIgnored) {
  struct tagCase {
    const char* pcVariable;
    const char* pcScheme;  // of the proxy URL; "" for the listener's plain form
    bool bHttps;           // the camera's
  };
  const tagCase astCases[] = {
      {"http_proxy", "http", false},    {"all_proxy", "http", false},
      {"ALL_PROXY", "socks5", false},   {"https_proxy", "http", true},
      {"HTTPS_PROXY", "http", true},    {"all_proxy", "http", true},
      {"all_proxy", "socks5h", true},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(std::string(stCase.pcVariable) + " " + stCase.pcScheme +
                 (stCase.bHttps ? " https" : " http"));
    CRecordingListener oProxy;
    tagCameraOptions stOptions;
    stOptions.strAuth = "basic";
    stOptions.strPassword = "cam-pw";
    stOptions.strPicture = makePicture(20000, 5);
    if (stCase.bHttps) stOptions.strCertStem = certStem("good");
    CCameraServer oCamera(stOptions);
    const CScopedEnv oEnv(stCase.pcVariable, std::string(stCase.pcScheme) + "://puser:PPASS@127.0.0.1:" +
                                                 std::to_string(oProxy.port()));
    m_oLog.clear();
    EXPECT_TRUE(fetch(oCamera.url("/snap.jpg", "admin:cam-pw"))) << m_oLog.dump();
    EXPECT_EQ(oProxy.bytes(), 0u) << oProxy.received();
    EXPECT_EQ(oProxy.connections(), 0u);
    EXPECT_EQ(oCamera.connections(), 1u);
    if (!m_oReader.pictures().empty()) {
      EXPECT_TRUE(m_oReader.pictures().back() == stOptions.strPicture);
    }
  }
}

// A proxy URL that libcurl cannot use would otherwise fail every fetch,
// and its text, password and all, reach the log.
TEST_F(Proxy, UnusableProxyVariableNeitherFailsNorShows) {
  tagCameraOptions stOptions;
  stOptions.strPicture = makePicture(5000, 6);
  CCameraServer oCamera(stOptions);
  const CScopedEnv oHttp("http_proxy", "socks9://puser:PPASS@127.0.0.1:1");
  const CScopedEnv oAll("all_proxy", "socks9://puser:PPASS@127.0.0.1:1");
  EXPECT_TRUE(fetch(oCamera.url("/snap.jpg"))) << m_oLog.dump();
  for (const tagZqLogRecord& stLine : m_oLog.records()) {
    EXPECT_EQ(stLine.strText.find("PPASS"), std::string::npos) << stLine.strText;
  }
}

}  // namespace
