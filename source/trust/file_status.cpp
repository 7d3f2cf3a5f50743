#include "file_status.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

namespace {

// Set once statx answered EPERM or ENOSYS: it will not answer otherwise.
std::atomic<bool> g_bStatxRefused{false};

int64_t nanoseconds(int64_t llSeconds, int64_t llNanoseconds) {
  return llSeconds * 1000000000 + llNanoseconds;
}

uint64_t deviceOf(uint64_t ullMajor, uint64_t ullMinor) { return (ullMajor << 32) | ullMinor; }

#if defined(__i386__)
// The kernel's struct stat64 of i386 (its uapi asm/stat.h), which glibc's
// own struct stat64 no longer matches once time_t is 64-bit. 8-byte fields
// are 4-byte aligned in the i386 ABI, as the kernel lays them out.
struct tagKernelStat64 {
  uint64_t ullDevice;
  unsigned char acPad0[4];
  uint32_t ulShortInode;
  uint32_t ulMode;
  uint32_t ulLinks;
  uint32_t ulOwner;
  uint32_t ulGroup;
  uint64_t ullRawDevice;
  unsigned char acPad3[4];
  int64_t llSize;
  uint32_t ulBlockSize;
  uint64_t ullBlocks;
  uint32_t ulAccessed;
  uint32_t ulAccessedNs;
  uint32_t ulModified;
  uint32_t ulModifiedNs;
  uint32_t ulChanged;
  uint32_t ulChangedNs;
  uint64_t ullInode;
};
static_assert(sizeof(tagKernelStat64) == 96, "the kernel's i386 struct stat64 is 96 bytes");
static_assert(offsetof(tagKernelStat64, ullInode) == 88, "st_ino ends the kernel's stat64");

int fallbackStatus(int iDir, const char* pcName, int iFlags, tagFileStatus& stStatus) {
  tagKernelStat64 stInfo{};
  if (syscall(SYS_fstatat64, iDir, pcName, &stInfo, iFlags) != 0) return errno != 0 ? errno : EIO;
  stStatus.ulMode = stInfo.ulMode;
  stStatus.ulOwner = stInfo.ulOwner;
  stStatus.ullSize = static_cast<uint64_t>(stInfo.llSize);
  stStatus.ullInode = stInfo.ullInode;
  stStatus.ullDevice = deviceOf(gnu_dev_major(stInfo.ullDevice), gnu_dev_minor(stInfo.ullDevice));
  // Unsigned 32-bit seconds: until 2106.
  stStatus.llModifiedNs = nanoseconds(stInfo.ulModified, stInfo.ulModifiedNs);
  stStatus.llChangedNs = nanoseconds(stInfo.ulChanged, stInfo.ulChangedNs);
  return 0;
}
#else
int fallbackStatus(int iDir, const char* pcName, int iFlags, tagFileStatus& stStatus) {
  struct stat stInfo {};
  if (fstatat(iDir, pcName, &stInfo, iFlags) != 0) return errno != 0 ? errno : EIO;
  stStatus.ulMode = stInfo.st_mode;
  stStatus.ulOwner = stInfo.st_uid;
  stStatus.ullSize = static_cast<uint64_t>(stInfo.st_size);
  stStatus.ullInode = stInfo.st_ino;
  stStatus.ullDevice = deviceOf(major(stInfo.st_dev), minor(stInfo.st_dev));
  stStatus.llModifiedNs = nanoseconds(stInfo.st_mtim.tv_sec, stInfo.st_mtim.tv_nsec);
  stStatus.llChangedNs = nanoseconds(stInfo.st_ctim.tv_sec, stInfo.st_ctim.tv_nsec);
  return 0;
}
#endif

}  // namespace

bool statxRefused() noexcept { return g_bStatxRefused.load(std::memory_order_relaxed); }

int fileStatusAt(int iDir, const char* pcName, int iFlags, tagFileStatus& stStatus) noexcept {
  stStatus = tagFileStatus{};
  if (!statxRefused()) {
    struct statx stInfo {};
    if (statx(iDir, pcName, iFlags, STATX_BASIC_STATS, &stInfo) == 0) {
      stStatus.ulMode = stInfo.stx_mode;
      stStatus.ulOwner = stInfo.stx_uid;
      stStatus.ullSize = stInfo.stx_size;
      stStatus.ullInode = stInfo.stx_ino;
      stStatus.ullDevice = deviceOf(stInfo.stx_dev_major, stInfo.stx_dev_minor);
      stStatus.llModifiedNs = nanoseconds(stInfo.stx_mtime.tv_sec, stInfo.stx_mtime.tv_nsec);
      stStatus.llChangedNs = nanoseconds(stInfo.stx_ctime.tv_sec, stInfo.stx_ctime.tv_nsec);
      return 0;
    }
    const int iError = errno != 0 ? errno : EIO;
    if (iError != EPERM && iError != ENOSYS) return iError;
    g_bStatxRefused.store(true, std::memory_order_relaxed);
  }
  return fallbackStatus(iDir, pcName, iFlags, stStatus);
}
