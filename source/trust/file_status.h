// What a look at a file gives the trust file's checks: owner, mode, size,
// inode, device and times, 64-bit in every build. Read with statx where the
// system allows it: a 32-bit process sees a file over 2 GiB, a 64-bit inode
// and a time after 2038 as they are (the 32-bit stat fails with EOVERFLOW
// on them).
//
// Some systems refuse statx: older container runtimes' seccomp profiles
// answer it with EPERM, older kernels with ENOSYS. Then the look falls back
// to what the kernel allows: on x86-64 fstatat (the kernel's newfstatat,
// all 64-bit); on i386 the raw fstatat64 system call, since glibc's own
// fstat and fstatat go through statx there and fail with it. fstatat64's
// sizes and inodes are 64-bit and its times unsigned 32-bit seconds: good
// until 2106. Once statx has been refused it is not asked again.
#ifndef ZQ_SOURCE_FILE_STATUS_H_
#define ZQ_SOURCE_FILE_STATUS_H_

#include <stdint.h>

struct tagFileStatus {
  uint32_t ulMode = 0;
  uint32_t ulOwner = 0;
  uint64_t ullSize = 0;
  uint64_t ullInode = 0;
  uint64_t ullDevice = 0;  // major << 32 | minor
  int64_t llModifiedNs = 0;
  int64_t llChangedNs = 0;
};

// A look at pcName in the folder iDir (AT_FDCWD, or a descriptor; "" with
// AT_EMPTY_PATH for the descriptor itself), iFlags as fstatat's
// (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH). 0, or the look's errno. Never throws.
int fileStatusAt(int iDir, const char* pcName, int iFlags, tagFileStatus& stStatus) noexcept;

// Whether the system refused statx and looks go the fallback's way.
bool statxRefused() noexcept;

#endif  // ZQ_SOURCE_FILE_STATUS_H_
