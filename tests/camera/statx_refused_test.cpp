// The trust file where the system refuses statx. ctest runs this program
// three times: as it is, and with ZQ_TEST_STATX_REFUSED set to EPERM (older
// container runtimes' seccomp profiles) and to ENOSYS (older kernels), for
// which it puts itself under a seccomp filter that answers statx so, once
// the module is loaded (on i386 the loader's own looks go through statx).
// Each time an absent trust file logs nothing, a present one is obeyed, and
// the checks still refuse what they refuse: the looks fall back to what the
// kernel allows (on i386 the raw fstatat64, whose times go to 2106).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "file_times.h"
#include "hostile_trust_fixture.h"
#include "module_loader.h"

namespace {

using trusttest::HostileTrust;
using trusttest::NOBODY;
using trusttest::withDir;
using trusttest::writeFile;

// The error statx gives in this run, 0 when it is not refused.
int refusal() {
  const char* pcRefused = getenv("ZQ_TEST_STATX_REFUSED");
  if (pcRefused == nullptr || pcRefused[0] == '\0') return 0;
  return strcmp(pcRefused, "EPERM") == 0 ? EPERM : ENOSYS;
}

// statx's numbers: the filter sees each call's own architecture.
constexpr unsigned STATX_X86_64 = 332;
constexpr unsigned STATX_I386 = 383;

// Every thread of the process, now and later (and the camera servers it
// starts), gets uError for statx; every other call passes.
bool refuseStatx(unsigned uError) {
  struct sock_filter astFilter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STATX_X86_64, 4, 3),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STATX_I386, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uError & SECCOMP_RET_DATA)),
  };
  struct sock_fprog stProgram = {
      static_cast<unsigned short>(sizeof(astFilter) / sizeof(astFilter[0])), astFilter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &stProgram) == 0;
}

// Loads the module first, as a host has before any fetch, then refuses statx.
class CStatxRefusal : public ::testing::Environment {
 public:
  void SetUp() override {
    zqtest::module();
    if (refusal() != 0) {
      ASSERT_TRUE(refuseStatx(static_cast<unsigned>(refusal()))) << strerror(errno);
    }
  }
};
::testing::Environment* const g_pRefusal = ::testing::AddGlobalTestEnvironment(new CStatxRefusal);

// The filter is there when the run says so, and only then: else this
// program would test nothing new.
TEST(StatxRefused, TheKernelAnswersStatxAsTheRunSays) {
  struct statx stInfo {};
  const long lResult = syscall(SYS_statx, AT_FDCWD, "/", 0, STATX_BASIC_STATS, &stInfo);
  const int iError = lResult == 0 ? 0 : errno;
  EXPECT_EQ(iError, refusal()) << strerror(iError);
  std::cout << "statx: " << (iError == 0 ? "answers" : strerror(iError)) << "\n";
}

TEST_F(HostileTrust, TrustFileWithoutStatx) {
  using FMake = std::function<void(const HostileTrust&, const std::string& strDir)>;
  struct tagRow {
    const char* pcWhat;
    FMake fnMake;  // makes DIR/trust (and what it needs) in a new DIR
    bool bPicture;
    const char* pcLine;  // part of a line the module logs; "" for no trust file line at all
    bool bNeedsRoot = false;
  };
  const tagRow astRows[] = {
      {"absent", [](const HostileTrust&, const std::string&) {}, false, ""},
      {"a plain file", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
       }, true, "trust file {DIR}/trust read: 1 pinned keys"},
      {"a link to a plain file", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/real", o.pinLine());
         ASSERT_EQ(symlink("real", (d + "/trust").c_str()), 0);
       }, true, "trust file {DIR}/trust read: 1 pinned keys"},
      {"modified in 2040", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_TRUE(zqtest::setModifiedSeconds((d + "/trust").c_str(), 2208988800));
       }, true, "trust file {DIR}/trust read: 1 pinned keys"},
      {"writable by its group", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine(), 0664);
       }, false, "refused: the file is writable by its group"},
      {"a FIFO", [](const HostileTrust&, const std::string& d) {
         ASSERT_EQ(mkfifo((d + "/trust").c_str(), 0644), 0);
       }, false, "refused: not a regular file but a FIFO"},
      {"in a folder of another user", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_EQ(chown(d.c_str(), NOBODY, NOBODY), 0);
       }, false, "refused: its directory {DIR} is owned by user 65534", true},
  };
  int iRow = 0;
  for (const tagRow& stRow : astRows) {
    SCOPED_TRACE(stRow.pcWhat);
    const std::string strDir = m_strBase + "/statx" + std::to_string(++iRow);
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    if (stRow.bNeedsRoot && geteuid() != 0) {
      std::cout << "row \"" << stRow.pcWhat << "\": not run, it needs root to chown\n";
      continue;
    }
    stRow.fnMake(*this, strDir);
    if (HasFatalFailure()) return;
    bool bPicture = false;
    fetchWith(strDir + "/trust", m_pPinned->url("/snap.jpg"), stRow.pcWhat, bPicture);
    EXPECT_EQ(bPicture, stRow.bPicture) << m_oLog.dump();
    EXPECT_EQ(curlCode(), stRow.bPicture ? 0 : 60) << m_oLog.dump();
    const std::string strLogged = expectTrustLine(withDir(stRow.pcLine, strDir));
    std::cout << "row \"" << stRow.pcWhat << "\": " << (bPicture ? "picture" : "no picture")
              << ": " << strLogged << "\n";
  }
}

}  // namespace
