// The project's tests against a machine whose administrator pinned a
// camera in /etc/zq-image-source/trust, as docs/zq-host.md shows: in a
// private mount namespace this program lays such a file over /etc (an
// overlay, seen by this process and its children alone) and runs an HTTPS
// test program twice. Without ZQ_IMAGE_SOURCE_TRUST the module reads the
// pinned file and the test fails (the root is real); with the variable the
// tests get from ctest it passes (the machine's file changes nothing).
//
//   test_machine_trust TEST_PROGRAM GTEST_FILTER
//
// Exits 0 when both hold, 1 when one does not, 77 (skipped) without the
// privileges for the namespace.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int EXIT_SKIPPED = 77;
// The test program's own bound; it bounds each of its waits already.
constexpr auto CHILD_BOUND = std::chrono::seconds(120);

// A pin for a camera no test has and an authority line: any rule makes the
// module take charge of the handle's TLS options.
const char* const PINNED =
    "# written by zq-host trust\n"
    "pin 10.0.0.9 sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
    "authority /etc/ssl/certs/ca-certificates.crt\n";

int runChild(const char* pcProgram, const char* pcFilter, const char* pcTrust) {
  const pid_t iPid = fork();
  if (iPid < 0) return -1;
  if (iPid == 0) {
    if (pcTrust == nullptr) {
      unsetenv("ZQ_IMAGE_SOURCE_TRUST");
    } else {
      setenv("ZQ_IMAGE_SOURCE_TRUST", pcTrust, 1);
    }
    const std::string strFilter = std::string("--gtest_filter=") + pcFilter;
    execl(pcProgram, pcProgram, strFilter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto tEnd = std::chrono::steady_clock::now() + CHILD_BOUND;
  int iStatus = 0;
  while (waitpid(iPid, &iStatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > tEnd) {
      fprintf(stderr, "%s did not end within 120 s\n", pcProgram);
      kill(iPid, SIGKILL);
      waitpid(iPid, &iStatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// The machine's /etc with the pinned trust file in it, for this process.
bool layPinnedFile(std::string& strWhy) {
  if (unshare(CLONE_NEWNS) != 0) {
    strWhy = std::string("unshare: ") + strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    strWhy = std::string("mount --make-rprivate /: ") + strerror(errno);
    return false;
  }
  char acDir[] = "/tmp/zq-machine-trust-XXXXXX";
  if (mkdtemp(acDir) == nullptr) {
    strWhy = "mkdtemp failed";
    return false;
  }
  // The overlay's upper and work folders on a tmpfs of this namespace.
  if (mount("tmpfs", acDir, "tmpfs", 0, "mode=0755") != 0) {
    strWhy = std::string("tmpfs: ") + strerror(errno);
    return false;
  }
  const std::string strDir = acDir;
  mkdir((strDir + "/upper").c_str(), 0755);
  mkdir((strDir + "/work").c_str(), 0755);
  mkdir((strDir + "/upper/zq-image-source").c_str(), 0755);
  std::ofstream(strDir + "/upper/zq-image-source/trust") << PINNED;
  chmod((strDir + "/upper/zq-image-source/trust").c_str(), 0644);
  const std::string strOptions =
      "lowerdir=/etc,upperdir=" + strDir + "/upper,workdir=" + strDir + "/work";
  if (mount("overlay", "/etc", "overlay", 0, strOptions.c_str()) != 0) {
    strWhy = std::string("overlay on /etc: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TEST_PROGRAM GTEST_FILTER\n", argv[0]);
    return 2;
  }
  const char* pcOwn = getenv("ZQ_IMAGE_SOURCE_TRUST");
  if (pcOwn == nullptr || pcOwn[0] == '\0') {
    fprintf(stderr, "ZQ_IMAGE_SOURCE_TRUST is not set: ctest sets it for every test\n");
    return 1;
  }
  const std::string strOwn = pcOwn;
  std::string strWhy;
  if (!layPinnedFile(strWhy)) {
    printf("skipped: no private /etc (%s)\n", strWhy.c_str());
    return EXIT_SKIPPED;
  }
  struct stat stInfo {};
  if (stat("/etc/zq-image-source/trust", &stInfo) != 0) {
    fprintf(stderr, "the pinned file is not at /etc/zq-image-source/trust\n");
    return 1;
  }
  const int iWithout = runChild(argv[1], argv[2], nullptr);
  const int iWith = runChild(argv[1], argv[2], strOwn.c_str());
  printf("with the machine's pinned trust file: %s exits %d without ZQ_IMAGE_SOURCE_TRUST, "
         "%d with the tests' own (%s)\n",
         argv[2], iWithout, iWith, strOwn.c_str());
  if (iWithout == 0) {
    fprintf(stderr, "the pinned file at the default path changed nothing: the check proves "
                    "nothing\n");
    return 1;
  }
  return iWith == 0 ? 0 : 1;
}
