// Reading a file that decides what the module trusts (the trust file, an
// authority file it names), judged as a careful daemon judges its own
// configuration: the file is opened without blocking (a FIFO, a device or a
// stalled mount never holds a fetch) and judged on the open descriptor, not
// by a look at the path followed by an open of it. It must be a regular
// file of at most the given size, owned by root or by this process's user
// and writable by no one else, and the directory of the path, and of every
// symbolic link on the way to the file, must be writable by no one else.
//
// Sizes, inodes and times are read with statx, 64-bit in every build:
// a 32-bit process sees a file over 2 GiB, a 64-bit inode and a time after
// 2038 as they are (the 32-bit stat fails with EOVERFLOW on them).
//
// No logging here: the caller words the reason.
#ifndef ZQ_SOURCE_GUARDED_FILE_H_
#define ZQ_SOURCE_GUARDED_FILE_H_

#include <stdint.h>

#include <string>

// What a look at a path saw (statx, links followed), to tell a change: the
// file is read again when any of it differs.
struct tagFileLook {
  int iError = 0;  // errno of the look, 0 when the file is there
  int64_t llModifiedNs = 0;
  int64_t llChangedNs = 0;  // also a chmod, chown or rename
  uint64_t ullSize = 0;
  uint64_t ullInode = 0;
  uint64_t ullDevice = 0;
  uint32_t ulMode = 0;
  uint32_t ulOwner = 0;

  bool operator==(const tagFileLook& stOther) const;
  bool operator!=(const tagFileLook& stOther) const { return !(*this == stOther); }
};

// Never blocks, never throws.
tagFileLook lookAtFile(const std::string& strPath) noexcept;

struct tagGuardedFile {
  enum class Result { kRead, kMissing, kRefused };
  Result enResult = Result::kMissing;
  std::string strWhy;   // for kRefused: why, in words ("writable by its group")
  // The whole file, for kRead; also for a regular file within the size
  // refused for who may write it (what it holds, counting for nothing).
  std::string strText;
};

// The file's text, or why it is refused. kMissing only when the path names
// nothing at all (ENOENT on the path itself); a dangling link is refused.
tagGuardedFile readGuardedFile(const std::string& strPath, uint64_t ullMaxBytes);

#endif  // ZQ_SOURCE_GUARDED_FILE_H_
