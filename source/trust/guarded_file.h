// Reading a file that decides what the module trusts (the trust file, an
// authority file it names), judged as a careful daemon judges its own
// configuration: reached by a walk from "/" whose every folder and link is
// judged on its descriptor (path_walk.h), opened relative to the judged
// folder's descriptor and without blocking (a FIFO, a device or a stalled
// mount never holds a fetch), and judged again on the open descriptor. It
// must be a regular file of at most the given size, owned by root or by
// this process's user and writable by no one else.
//
// Looks go through fileStatusAt (file_status.h): 64-bit in every build,
// and still answered where the system refuses statx.
//
// No logging here: the caller words the reason.
#ifndef ZQ_SOURCE_GUARDED_FILE_H_
#define ZQ_SOURCE_GUARDED_FILE_H_

#include <stdint.h>

#include <string>

// What a look at a path saw (links followed), to tell a change: the file is
// read again when any of it differs.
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
// nothing at all (a component of the path itself is not there); a dangling
// link is refused.
tagGuardedFile readGuardedFile(const std::string& strPath, uint64_t ullMaxBytes);

#endif  // ZQ_SOURCE_GUARDED_FILE_H_
