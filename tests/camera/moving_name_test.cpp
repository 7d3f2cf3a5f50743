// A camera whose name moves to another address while the old one goes
// dark: the first picture from the new address comes within seconds of the
// move, not after libcurl's 60 s name cache let go, and the line of a
// connect that failed names the old address it tried.
//
// The program runs in private mount and network namespaces that main()
// enters before any thread starts: its own loopback with two addresses for
// the camera, and its own /etc/hosts (bound over the machine's, for this
// process only; glibc reads it at every lookup) that names the camera.
// "Dark" is a drop of every packet to the old address on its way in, so a
// connection to it gets no answer at all. Nothing of it reaches the
// machine's network or files. Without the rights for namespaces the tests
// are skipped, saying why.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

#include "camera_fixture.h"
#include "fault_proxy.h"
#include "raw_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqtest::ERawAfter;

constexpr const char* OLD_ADDRESS = "10.77.0.1";
constexpr const char* NEW_ADDRESS = "10.77.0.2";
constexpr const char* NAME = "cam.zq-test";
// The bar: the module's connect bound (5 s) and a margin for a loaded
// machine, far below libcurl's 60 s cache.
constexpr double NEW_ADDRESS_WITHIN_S = 12.0;

// Why the namespaces could not be had; "" when the program runs in them.
std::string g_strNotIsolated = "not tried";
// The private /etc/hosts' own file, written in place to move the name.
std::string g_strHostsFile;

std::string failure(const char* pcWhat) { return std::string(pcWhat) + ": " + strerror(errno); }

bool writeHosts(const char* pcAddress) {
  std::ofstream oHosts("/etc/hosts", std::ios::trunc);
  oHosts << "127.0.0.1 localhost\n" << pcAddress << " " << NAME << "\n";
  return static_cast<bool>(oHosts.flush());
}

// Enters the namespaces; "" on success, else what failed.
std::string isolate() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("mount --make-rprivate /");
  }
  // ip's children run in this network namespace, which is this process's.
  const std::string strAddresses = std::string("ip link set lo up && ip addr add ") +
                                   OLD_ADDRESS + "/32 dev lo && ip addr add " + NEW_ADDRESS +
                                   "/32 dev lo";
  if (system(strAddresses.c_str()) != 0) return "ip could not set the addresses up";
  char acPath[] = "/tmp/zq-hosts-XXXXXX";
  const int iFd = mkstemp(acPath);
  if (iFd < 0) return failure("mkstemp");
  close(iFd);
  if (mount(acPath, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    unlink(acPath);
    return failure("binding /etc/hosts");
  }
  unlink(acPath);  // the mount keeps the file alive for this process
  return writeHosts(OLD_ADDRESS) ? "" : "the private /etc/hosts could not be written";
}

// Drops every packet to strAddress on its way in (and takes the rule back).
bool setDark(const char* pcAddress, bool bDark) {
  const std::string strCommand =
      bDark ? std::string("nft add table ip zqdark && nft add chain ip zqdark in "
                          "'{ type filter hook input priority 0; }' && nft add rule ip zqdark "
                          "in ip daddr ") +
                  pcAddress + " drop"
            : std::string("nft delete table ip zqdark");
  return system(strCommand.c_str()) == 0;
}

struct tagMoveCase {
  const char* pcName;
  ERawAfter enAfter;  // what the camera does after each answer
  // Whether the first fetch after the move may fail (its connect goes to
  // the old address, which libcurl still keeps for the name).
  bool bOneFailure;
};
void PrintTo(const tagMoveCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

class MovingName : public camtest::CameraTest,
                   public ::testing::WithParamInterface<tagMoveCase> {
 protected:
  void SetUp() override {
    if (!g_strNotIsolated.empty()) {
      GTEST_SKIP() << "no private namespaces for the camera's name: " << g_strNotIsolated;
    }
    CameraTest::SetUp();
  }
  void TearDown() override {
    if (m_bDark) setDark(OLD_ADDRESS, false);
    if (g_strNotIsolated.empty()) writeHosts(OLD_ADDRESS);
    CameraTest::TearDown();
  }
  bool m_bDark = false;
};

TEST_P(MovingName, FirstPictureFromTheNewAddressComesWithinSeconds) {
  const tagMoveCase& stCase = GetParam();
  const std::string strPicture = pictest::makePicture(12000, 71);
  zqtest::CRawCamera oCamera([&](int, int, const std::string&) {
    return zqtest::tagRawAnswer{zqtest::rawAnswer(strPicture), stCase.enAfter};
  });
  // One listener for both addresses, on one port, in this private
  // namespace; the camera's name says which address is asked.
  zqtest::CFaultProxy oProxy(static_cast<uint16_t>(oCamera.port()), 1, zqtest::tagFaultPlan{},
                             "0.0.0.0");
  const std::string strUrl =
      "http://" + std::string(NAME) + ":" + std::to_string(oProxy.port(0)) + "/snap.jpg";
  ASSERT_TRUE(fetch(strUrl)) << m_oLog.dump();
  ASSERT_TRUE(fetch(strUrl)) << m_oLog.dump();

  ASSERT_TRUE(writeHosts(NEW_ADDRESS));
  ASSERT_TRUE(setDark(OLD_ADDRESS, true)) << "nft could not drop the old address";
  m_bDark = true;
  m_oLog.clear();
  const Clock::time_point tMove = Clock::now();
  int iFailures = 0;
  bool bPicture = false;
  while (!bPicture && std::chrono::duration<double>(Clock::now() - tMove).count() < 70.0) {
    bPicture = fetch(strUrl);
    if (!bPicture) ++iFailures;
  }
  const double dSeconds = std::chrono::duration<double>(Clock::now() - tMove).count();
  ASSERT_TRUE(bPicture) << m_oLog.dump();
  EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
  EXPECT_LT(dSeconds, NEW_ADDRESS_WITHIN_S) << m_oLog.dump();
  RecordProperty("first_picture_after_move_ms", std::to_string(static_cast<long>(dSeconds * 1000)));
  EXPECT_LE(iFailures, stCase.bOneFailure ? 1 : 0) << m_oLog.dump();
  if (iFailures > 0) {
    EXPECT_EQ(m_oLog.countText(std::string("(address tried: ") + OLD_ADDRESS + ")"), 1u)
        << m_oLog.dump();
  }
  // Then every picture comes, over the new address.
  ASSERT_TRUE(fetch(strUrl)) << m_oLog.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovingName,
    ::testing::Values(
        // The request over the kept connection to the old address is never
        // acknowledged: it goes again over a new connection, whose name is
        // looked up anew.
        tagMoveCase{"KeptConnection", ERawAfter::KEEP, false},
        // A new connection for each picture: the first after the move goes
        // to the old address libcurl keeps, and fails at the connect bound
        // naming it; the next looks the name up anew.
        tagMoveCase{"ConnectionClosedAfterEachAnswer", ERawAfter::CLOSE, true}),
    [](const ::testing::TestParamInfo<tagMoveCase>& stInfo) {
      return std::string(stInfo.param.pcName);
    });

}  // namespace

int main(int iArgc, char** ppcArgv) {
  // Before any thread: unshare refuses a mount namespace to a process
  // whose threads share its file-system attributes.
  g_strNotIsolated = isolate();
  testing::InitGoogleTest(&iArgc, ppcArgv);
  return RUN_ALL_TESTS();
}
