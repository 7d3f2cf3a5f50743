// The walk to a file that decides what the module trusts: from "/" (a
// relative path from the working folder, whose own folders up to "/" are
// judged too), one component at a time, each opened on the descriptor of
// the folder before it (O_PATH | O_NOFOLLOW) and judged on its own
// descriptor, so that nothing on the way can be swapped between the
// judging and the next step. Each folder is judged as a careful daemon
// judges the folders of its configuration:
//
// - owned by root or by this process's user;
// - writable by no group and no one else, unless it has the sticky bit
//   (as /tmp): then every entry the walk takes in it must be owned by root
//   or by this process's user, since no one else can rename or remove it;
// - a symbolic link is followed by the walk itself, its target's folders
//   judged the same; at most MAX_WALK_LINKS on the way.
//
// The walk ends at the file's entry: the judged folder's descriptor and the
// entry's name in it, for the caller to open relative to that descriptor.
// It never blocks on what the path names (a FIFO, a device): nothing is
// opened for reading here. No logging: the caller words the reason.
#ifndef ZQ_SOURCE_PATH_WALK_H_
#define ZQ_SOURCE_PATH_WALK_H_

#include <string>

#include "file_status.h"

// More reads as a loop (the kernel's own limit on a path is 40).
constexpr int MAX_WALK_LINKS = 16;

// Closes its descriptor when it goes.
class CDescriptor {
 public:
  explicit CDescriptor(int iFd = -1) : m_iFd(iFd) {}
  ~CDescriptor() { reset(); }
  CDescriptor(CDescriptor&& oOther) noexcept : m_iFd(oOther.m_iFd) { oOther.m_iFd = -1; }
  CDescriptor& operator=(CDescriptor&& oOther) noexcept;
  CDescriptor(const CDescriptor&) = delete;
  CDescriptor& operator=(const CDescriptor&) = delete;
  int get() const { return m_iFd; }
  void reset(int iFd = -1);

 private:
  int m_iFd;
};

struct tagWalkEnd {
  enum class Result { kFound, kMissing, kRefused };
  Result enResult = Result::kMissing;
  std::string strWhy;   // for kRefused, in words, naming the folder
  CDescriptor oFolder;  // kFound: the judged folder that holds the file
  std::string strName;  // kFound: the file's name in it
  CDescriptor oEntry;   // kFound: the entry itself (O_PATH), a regular file
  tagFileStatus stEntry;  // kFound: as looked at through oEntry
};

// kMissing only when a component of strPath itself is not there (no link
// followed on the way), also beneath a folder that would be refused: what
// is not there trusts nothing, and a file put there later is refused. A
// link to nothing is refused. Never throws but std::bad_alloc.
tagWalkEnd walkToFile(const std::string& strPath);

// Why nobody but root and this process's user can change the file or
// folder stStatus describes, "" when so; strWhat names it ("the file").
std::string whoElseWrites(const tagFileStatus& stStatus, const std::string& strWhat);

#endif  // ZQ_SOURCE_PATH_WALK_H_
