// The hostile trust tests' fixture: a pinned camera and a camera of a
// stranger authority, a folder of the test's own for the files each row
// makes, and a fetch bounded in time that names the trust file first.
#ifndef ZQ_TESTS_CAMERA_HOSTILE_TRUST_FIXTURE_H_
#define ZQ_TESTS_CAMERA_HOSTILE_TRUST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_camera_fixture.h"

namespace trusttest {

using zqtest::CCameraServer;
using zqtest::tagCameraOptions;

const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";
// The account the rows that need another owner give their files.
constexpr uid_t NOBODY = 65534;
// A fetch that takes longer than this is held by the trust file.
constexpr auto FETCH_BOUND = std::chrono::seconds(20);

inline void writeFile(const std::string& strPath, const std::string& strText, mode_t iMode = 0644) {
  {
    std::ofstream oOut(strPath, std::ios::trunc | std::ios::binary);
    oOut << strText;
    ASSERT_TRUE(oOut.good()) << strPath;
  }
  ASSERT_EQ(chmod(strPath.c_str(), iMode), 0) << strPath;
}

inline std::string readFile(const std::string& strPath) {
  std::ifstream oIn(strPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
}

// strText with each {DIR} replaced by strDir (a row's folder).
inline std::string withDir(std::string strText, const std::string& strDir) {
  for (size_t uAt; (uAt = strText.find("{DIR}")) != std::string::npos;) {
    strText.replace(uAt, 5, strDir);
  }
  return strText;
}

class HostileTrust : public camtest::TlsCameraTest {
 protected:
  void SetUp() override {
    TlsCameraTest::SetUp();
    const char* pcOld = getenv("ZQ_IMAGE_SOURCE_TRUST");
    m_bHadTrust = pcOld != nullptr;
    if (m_bHadTrust) m_strOldTrust = pcOld;
    m_strBase = s_pCerts->dir() + "/hostile";
    ASSERT_EQ(mkdir(m_strBase.c_str(), 0755), 0);
    tagCameraOptions stOptions;
    stOptions.strCertStem = certStem("selfsigned");
    stOptions.strPicture = "the pinned camera's picture";
    m_pPinned = std::make_unique<CCameraServer>(stOptions);
    stOptions.strCertStem = certStem("stranger");
    stOptions.strPicture = "the stranger authority's camera's picture";
    m_pStranger = std::make_unique<CCameraServer>(stOptions);
  }
  void TearDown() override {
    if (m_bHadTrust) {
      setenv("ZQ_IMAGE_SOURCE_TRUST", m_strOldTrust.c_str(), 1);
    } else {
      unsetenv("ZQ_IMAGE_SOURCE_TRUST");
    }
    m_pPinned.reset();
    m_pStranger.reset();
    std::system(("rm -rf '" + m_strBase + "'").c_str());
    TlsCameraTest::TearDown();
  }


 public:
  // What the rows write, of this test's cameras.
  std::string pinLine() const {
    return "pin 127.0.0.1:" + std::to_string(m_pPinned->port()) + " " +
           s_pCerts->pin("selfsigned") + "\n";
  }
  std::string authorityLine(const std::string& strDir) const {
    return "authority " + strDir + "/ca.pem\n";
  }
  std::string strangerAuthority() const { return readFile(s_pCerts->dir() + "/stranger-ca.pem"); }

 protected:
  // Names strTrust to the module past its last look at the file, fetches
  // strUrl within FETCH_BOUND; the milliseconds the fetch took.
  double fetchWith(const std::string& strTrust, const std::string& strUrl, const char* pcRow,
                   bool& bPicture) {
    std::this_thread::sleep_until(m_tLastFetch + std::chrono::milliseconds(1100));
    setenv("ZQ_IMAGE_SOURCE_TRUST", strTrust.c_str(), 1);
    m_oLog.clear();
    const auto tStart = std::chrono::steady_clock::now();
    std::future<bool> oFetch = std::async(std::launch::async, [&] { return fetch(strUrl); });
    if (oFetch.wait_for(FETCH_BOUND) != std::future_status::ready) {
      // The thread is stuck in the module: nothing else can end it.
      std::cerr << "row \"" << pcRow << "\": the fetch did not end within 20 s\n";
      std::abort();
    }
    bPicture = oFetch.get();
    m_tLastFetch = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(m_tLastFetch - tStart).count();
  }

  int curlCode() const {
    const std::vector<tagZqLogRecord> vecFailed = m_oLog.withFormat(TRANSFER_FAILED);
    if (vecFailed.empty()) return 0;
    const std::string& strText = vecFailed.back().strText;
    return std::stoi(strText.substr(strText.rfind("Errcode:") + 8));
  }

  // Checks the last fetch's trust file line: exactly one holding strLine,
  // or none at all when strLine is empty (nothing there to read). The
  // last line that names the trust file, for the row's printed outcome.
  std::string expectTrustLine(const std::string& strLine) const {
    if (strLine.empty()) {
      EXPECT_EQ(m_oLog.countText("trust file"), 0u) << m_oLog.dump();
    } else {
      EXPECT_EQ(m_oLog.countText(strLine), 1u) << strLine << "\n" << m_oLog.dump();
    }
    std::string strLogged = "no trust file line";
    for (const tagZqLogRecord& stRecord : m_oLog.records()) {
      if (stRecord.strText.find("trust file") != std::string::npos) strLogged = stRecord.strText;
    }
    return strLogged;
  }

  std::string m_strBase;
  std::unique_ptr<CCameraServer> m_pPinned;
  std::unique_ptr<CCameraServer> m_pStranger;
  std::chrono::steady_clock::time_point m_tLastFetch = std::chrono::steady_clock::now();
  bool m_bHadTrust = false;
  std::string m_strOldTrust;
};

}  // namespace trusttest

#endif  // ZQ_TESTS_CAMERA_HOSTILE_TRUST_FIXTURE_H_
