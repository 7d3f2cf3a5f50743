// A trust file on a file system that does not answer (hung_file_system.h),
// against the built module with several ports fetching from a loopback
// camera: once one look has passed its bound no fetch of any port waits
// for a look, the look's thread is the only one and stays one, and what it
// read applies once the file system answers. And the module released and
// unloaded while the look hangs: nothing hangs, and when the look ends it
// returns into a module still mapped.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "hung_file_system.h"
#include "log_capture.h"
#include "module_loader.h"
#include "picture_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const LOOK_THREAD = "zq-trust-look";
const char* const OVERDUE = "has taken more than 2000 ms (a file system that does not answer?)";
const char* const ENDED = "ended after";
// What the hung file holds: a pin of a camera no port fetches from.
const char* const TRUST_TEXT =
    "pin 127.0.0.1:1 sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
constexpr int PORTS = 4;
// A fetch from the loopback camera takes milliseconds; one that waited for
// the look takes its bound, 2 s.
constexpr double WAITED_MS = 1000;

// The module's threads of that name, now.
int lookThreads() {
  int iCount = 0;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return -1;
  while (const dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    std::ifstream oComm(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
    std::string strName;
    std::getline(oComm, strName);
    if (strName == LOOK_THREAD) ++iCount;
  }
  closedir(pDir);
  return iCount;
}

// Waits (bounded) for the look's thread to end; false when it did not.
bool lookThreadEnds() {
  const auto tEnd = Clock::now() + std::chrono::seconds(20);
  while (lookThreads() != 0) {
    if (Clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One port: a filter of the module, primed so that it fetches.
class CPort {
 public:
  CPort(zqtest::CModule& oModule, uint32_t ulPort) : m_oModule(oModule), m_ulPort(ulPort) {
    m_pFilter = oModule.createSourceFilter(ulPort, "hung-trust");
    if (m_pFilter == nullptr || m_pFilter->openDestSource() != SRC_OK) return;
    m_oReader = zqtest::CPictureReader(m_pFilter, 2044, 1);
    const char cByte = 'p';
    m_bReady = m_pFilter->sendDataPacket(&cByte, 1, 0) == SRC_OK && m_oReader.readPictures(1, 100);
  }
  ~CPort() {
    if (m_pFilter != nullptr) m_oModule.deleteSourceFilter(m_ulPort);
  }
  bool ready() const { return m_bReady; }
  // The milliseconds one picture of strUrl took; negative when none came.
  double fetch(const std::string& strUrl) {
    const size_t uBefore = m_oReader.pictures().size();
    const auto tStart = Clock::now();
    m_pFilter->setLocalAddr(strUrl, 0);
    // At most 30 s of idle calls: the camera answers in milliseconds.
    const bool bPicture = m_oReader.readPictures(1, 2000) && m_oReader.pictures().size() == uBefore + 1;
    const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - tStart).count();
    return bPicture ? dMs : -1;
  }

 private:
  zqtest::CModule& m_oModule;
  uint32_t m_ulPort;
  CISourceFilter* m_pFilter = nullptr;
  zqtest::CPictureReader m_oReader{nullptr};
  bool m_bReady = false;
};

class HungTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zqtest::fuseAvailable()) GTEST_SKIP() << "no /dev/fuse: no file system can hang here";
    if (geteuid() != 0) GTEST_SKIP() << "mounting the hung file system needs root";
    char acBase[] = "/tmp/zq-hung-XXXXXX";
    ASSERT_NE(mkdtemp(acBase), nullptr);
    m_strBase = acBase;
    m_pFs = std::make_unique<zqtest::CHungFileSystem>(m_strBase, TRUST_TEXT, true);
    if (!m_pFs->mounted()) GTEST_SKIP() << "cannot mount the hung file system: " << m_pFs->why();
    const char* pcOld = getenv("ZQ_IMAGE_SOURCE_TRUST");
    m_strOldTrust = pcOld != nullptr ? pcOld : "";
    setenv("ZQ_IMAGE_SOURCE_TRUST", (m_pFs->mountPoint() + "/trust").c_str(), 1);
    m_oServer.setPicture("snap", std::string(3000, 'z'));
  }
  void TearDown() override {
    setenv("ZQ_IMAGE_SOURCE_TRUST", m_strOldTrust.c_str(), 1);
    if (m_pFs) m_pFs->release();
    // A look still under way ends once its file system answers.
    EXPECT_TRUE(lookThreadEnds()) << "the look's thread did not end after the file system answered";
    m_pFs.reset();
    if (!m_strBase.empty()) rmdir(m_strBase.c_str());
  }

  std::string m_strBase;
  std::string m_strOldTrust;
  std::unique_ptr<zqtest::CHungFileSystem> m_pFs;
  zqtest::CHttpTestServer m_oServer;
  zqtest::CLogCapture m_oLog;
};

TEST_F(HungTrust, AHungLookHoldsNoPort) {
  zqtest::CModule& oModule = zqtest::module();
  std::vector<std::unique_ptr<CPort>> vecPorts;
  for (int i = 0; i < PORTS; ++i) {
    vecPorts.push_back(std::make_unique<CPort>(oModule, 41000 + i));
    ASSERT_TRUE(vecPorts.back()->ready()) << "port " << i;
  }
  const std::string strUrl = m_oServer.url("/pic/snap");
  // The first fetch starts the look and waits for it as long as its bound.
  const double dFirst = vecPorts[0]->fetch(strUrl);
  EXPECT_GT(dFirst, 0) << "no picture while the trust file hangs\n" << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText(OVERDUE), 1u) << m_oLog.dump();
  EXPECT_EQ(lookThreads(), 1);
  std::cout << "first fetch (starts the look): " << static_cast<long>(dFirst) << " ms\n";
  // Later rounds, each past the time of a new look: none waits for one.
  double dWorst = 0;
  for (int iRound = 1; iRound <= 3; ++iRound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::cout << "round " << iRound << ":";
    for (int i = 0; i < PORTS; ++i) {
      const double dMs = vecPorts[i]->fetch(strUrl);
      EXPECT_GT(dMs, 0) << "port " << i << " round " << iRound << "\n" << m_oLog.dump();
      EXPECT_LT(dMs, WAITED_MS) << "port " << i << " waited for the look, round " << iRound;
      dWorst = std::max(dWorst, dMs);
      std::cout << " port " << i << " " << dMs << " ms;";
    }
    EXPECT_EQ(lookThreads(), 1) << "round " << iRound;
    std::cout << " look threads " << lookThreads() << "\n";
  }
  EXPECT_EQ(m_oLog.countText(OVERDUE), 1u) << "said more than once\n" << m_oLog.dump();
  EXPECT_EQ(m_pFs->hungLooks(), 1) << "another look came while the first hung";
  // The file system answers: the look ends, and what it read applies.
  m_pFs->release();
  ASSERT_TRUE(lookThreadEnds()) << "the look's thread did not end after the file system answered";
  EXPECT_GT(vecPorts[1]->fetch(strUrl), 0) << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText(ENDED), 1u) << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText("/trust read: 1 pinned keys"), 1u) << m_oLog.dump();
  std::cout << "worst later fetch " << dWorst << " ms\n" << m_oLog.dump();
}

// The host lets go of the module while its look hangs: every export
// returns, dlclose returns, and the look, once its file system answers,
// returns into the module, which stayed loaded for it.
TEST_F(HungTrust, ReleasingTheModuleWhileALookHangs) {
  const char* pcPath = zqtest::defaultModulePath();
  // An earlier test of this program may have looked within the last
  // second, with the module still loaded: the fetch below must look.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto pModule = std::make_unique<zqtest::CModule>(pcPath, true);
  ASSERT_EQ(pModule->GloalFilterInital(), SRC_OK);
  const auto tStart = Clock::now();
  {
    CPort oPort(*pModule, 42000);
    ASSERT_TRUE(oPort.ready());
    EXPECT_GT(oPort.fetch(m_oServer.url("/pic/snap")), 0) << m_oLog.dump();
  }
  EXPECT_EQ(m_oLog.countText(OVERDUE), 1u) << m_oLog.dump();
  pModule->GloalFilterRelease();
  pModule.reset();  // dlclose
  const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
  EXPECT_LT(dSeconds, 10.0) << "the release waited for the look";
  // What is left: the look's thread, and the module mapped for it.
  EXPECT_EQ(lookThreads(), 1);
  void* pStill = dlopen(pcPath, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(pStill, nullptr) << "the module was unmapped under its look";
  if (pStill != nullptr) dlclose(pStill);
  // The look returns into the module: a crash here would end the program.
  m_pFs->release();
  EXPECT_TRUE(lookThreadEnds()) << "the look's thread did not end after the file system answered";
  std::cout << "released and unloaded in " << dSeconds << " s; the look ended after that\n";
}

}  // namespace
