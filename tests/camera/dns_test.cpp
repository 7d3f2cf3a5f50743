// A name lookup ends within the connect bound when the resolver never
// answers, and the port serves the next picture at once.
//
// The program runs in private mount and network namespaces that main()
// enters before any thread starts: its own loopback, where a resolver on
// 127.0.0.1:53 reads queries and never answers, and its own
// /etc/resolv.conf (bound over the machine's, for this process only) that
// names that resolver with "timeout:10 attempts:3", as a dead DNS server
// behind a host's resolver settings costs 30 s. Nothing of it reaches the
// machine's network or files. Without the rights for namespaces (root, or
// user namespaces) the tests are skipped, saying why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "camera_fixture.h"
#include "module_loader.h"
#include "picture_reader.h"

namespace {

using pictest::makePicture;

// Why the namespaces could not be had; "" when the program runs in them.
std::string g_strNotIsolated = "not tried";

constexpr const char* RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n";
// How long the resolver goes on trying: timeout times attempts.
constexpr double RESOLVER_SECONDS = 30.0;

std::string failure(const char* pcWhat) { return std::string(pcWhat) + ": " + strerror(errno); }

// Enters the namespaces; "" on success, else what failed.
std::string isolate() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare");
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("mount --make-rprivate /");
  }
  // The new network namespace's loopback starts down.
  const int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq stReq{};
  strncpy(stReq.ifr_name, "lo", IFNAMSIZ - 1);
  const bool bUp = iSock >= 0 && ioctl(iSock, SIOCGIFFLAGS, &stReq) == 0 &&
                   (stReq.ifr_flags |= IFF_UP, ioctl(iSock, SIOCSIFFLAGS, &stReq) == 0);
  if (iSock >= 0) close(iSock);
  if (!bUp) return failure("bringing up lo");
  char acPath[] = "/tmp/zq-resolv-XXXXXX";
  const int iFd = mkstemp(acPath);
  if (iFd < 0) return failure("mkstemp");
  const bool bWritten = write(iFd, RESOLV_CONF, strlen(RESOLV_CONF)) ==
                        static_cast<ssize_t>(strlen(RESOLV_CONF));
  close(iFd);
  const bool bBound = bWritten && mount(acPath, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const std::string strWhy = bBound ? "" : failure("binding /etc/resolv.conf");
  unlink(acPath);  // the mount keeps the file alive for this process
  return strWhy;
}

// A DNS server on 127.0.0.1:53 of the private namespace that reads every
// query and answers none. Queries queue on its socket from the start; a
// thread reads and counts them once startCounting is called (a test that
// forks calls it after the fork: ThreadSanitizer refuses threads in the
// child of a process that had more than one).
class CSilentResolver {
 public:
  CSilentResolver() {
    m_iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(53);
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_bListening = m_iFd >= 0 &&
                   bind(m_iFd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
  }
  void startCounting() {
    if (m_bListening && !m_oThread.joinable()) m_oThread = std::thread([this] { run(); });
  }
  ~CSilentResolver() {
    m_bStop = true;
    if (m_oThread.joinable()) m_oThread.join();
    if (m_iFd >= 0) close(m_iFd);
  }
  bool listening() const { return m_bListening; }
  size_t queries() const { return m_uQueries.load(); }

 private:
  void run() {
    while (!m_bStop) {
      pollfd stPoll{m_iFd, POLLIN, 0};
      if (poll(&stPoll, 1, 100) <= 0) continue;
      char acQuery[512];
      if (recv(m_iFd, acQuery, sizeof(acQuery), 0) > 0) ++m_uQueries;
    }
  }

  int m_iFd = -1;
  bool m_bListening = false;
  std::atomic<bool> m_bStop{false};
  std::atomic<size_t> m_uQueries{0};
  std::thread m_oThread;
};

class DeadResolver : public camtest::CameraTest {
 protected:
  void SetUp() override {
    if (!g_strNotIsolated.empty()) {
      GTEST_SKIP() << "no private namespaces for the resolver: " << g_strNotIsolated;
    }
    CameraTest::SetUp();
  }
};

double secondsSince(std::chrono::steady_clock::time_point tStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

TEST_F(DeadResolver, LookupEndsWithinTheConnectBoundAndThePortGoesOn) {
  CSilentResolver oResolver;
  ASSERT_TRUE(oResolver.listening()) << failure("resolver on 127.0.0.1:53");
  oResolver.startCounting();
  const std::string strPicture = makePicture(40000, 8);
  server().setPicture("p", strPicture);

  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch("http://camera.zq-test:" + std::to_string(server().port()) + "/pic/p"));
  const double dSeconds = secondsSince(tStart);
  EXPECT_GE(oResolver.queries(), 1u) << "the lookup never reached the private resolver";
  EXPECT_EQ(m_oLog.countText(fetcherText("failed to get one picture! Errcode:28")), 1u)
      << m_oLog.dump();
  EXPECT_NE(m_oLog.dump().find("Resolving timed out"), std::string::npos) << m_oLog.dump();
  // The connect bound is 5 s; the margin is for a loaded machine, and
  // well short of the resolver's own 30 s.
  EXPECT_LT(dSeconds, 5.0 + 10.0) << "the fetch waited for the resolver (" << RESOLVER_SECONDS
                                  << " s)";
  std::cout << "dead resolver: the fetch ended after " << dSeconds << " s\n";

  // The lookup thread libcurl let go is still waiting; the port is not.
  const auto tNext = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch(server().url("/pic/p"))) << m_oLog.dump();
  EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
  EXPECT_LT(secondsSince(tNext), 5.0);
}

// libcurl lets the lookup thread go, and the thread returns into libcurl's
// code when the resolver gives up. A host that unloads the module before
// then must not take libcurl with it. A child process of its own, where
// nothing else has loaded the module or libcurl.
TEST(DeadResolverUnload, UnloadingWhileTheLookupWaitsIsSafe) {
  if (!g_strNotIsolated.empty()) {
    GTEST_SKIP() << "no private namespaces for the resolver: " << g_strNotIsolated;
  }
  CSilentResolver oResolver;
  ASSERT_TRUE(oResolver.listening()) << failure("resolver on 127.0.0.1:53");
  const pid_t iChild = fork();
  ASSERT_GE(iChild, 0) << failure("fork");
  if (iChild > 0) oResolver.startCounting();
  if (iChild == 0) {
    // Exit codes: 0 unloaded and lived on, 2 could not set up, 3 the
    // module or libcurl was already loaded.
    if (dlopen(zqtest::defaultModulePath(), RTLD_NOW | RTLD_NOLOAD) != nullptr ||
        dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      _exit(3);
    }
    auto tFetch = std::chrono::steady_clock::now();
    {
      zqtest::CModule oModule(zqtest::defaultModulePath(), true);
      if (oModule.GloalFilterInital() != SRC_OK) _exit(2);
      CISourceFilter* pFilter = oModule.createSourceFilter(7, "unload");
      if (pFilter == nullptr || pFilter->openDestSource() != SRC_OK) _exit(2);
      zqtest::CPictureReader oReader(pFilter, 2044, 1);
      if (pFilter->sendDataPacket("p", 1, 0) != SRC_OK || !oReader.readPictures(1, 100)) _exit(2);
      tFetch = std::chrono::steady_clock::now();
      pFilter->setLocalAddr("http://camera.zq-test:9/x", 0);
      oReader.drain();
      oModule.deleteSourceFilter(7);
      oModule.GloalFilterRelease();
    }  // dlclose
    // The lookup thread wakes when the resolver gives up.
    std::this_thread::sleep_until(tFetch + std::chrono::seconds(static_cast<int>(RESOLVER_SECONDS) + 3));
    _exit(0);
  }
  int iStatus = 0;
  pid_t iDone = 0;
  const auto tStart = std::chrono::steady_clock::now();
  while ((iDone = waitpid(iChild, &iStatus, WNOHANG)) == 0 &&
         secondsSince(tStart) < RESOLVER_SECONDS + 60.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (iDone == 0) {
    kill(iChild, SIGKILL);
    waitpid(iChild, &iStatus, 0);
    FAIL() << "the child did not end within " << RESOLVER_SECONDS + 60.0 << " s";
  }
  ASSERT_FALSE(WIFSIGNALED(iStatus)) << "the child died of signal " << WTERMSIG(iStatus)
                                     << " after unloading the module";
  ASSERT_TRUE(WIFEXITED(iStatus));
  if (WEXITSTATUS(iStatus) == 3) GTEST_SKIP() << "libcurl was loaded before the module";
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "the child could not fetch through the module";
  EXPECT_GE(oResolver.queries(), 1u) << "the lookup never reached the private resolver";
}

}  // namespace

int main(int iArgc, char** ppcArgv) {
  // Before any thread: unshare refuses a mount namespace to a process
  // whose threads share its file-system attributes.
  g_strNotIsolated = isolate();
  testing::InitGoogleTest(&iArgc, ppcArgv);
  return RUN_ALL_TESTS();
}
