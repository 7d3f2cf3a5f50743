#include "guarded_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// Links followed on the way to a file; more reads as a loop (the kernel's
// own limit on a path is 40).
constexpr int MAX_LINKS = 16;

int64_t nanosecondsOf(const struct statx_timestamp& stTime) {
  return static_cast<int64_t>(stTime.tv_sec) * 1000000000 + static_cast<int64_t>(stTime.tv_nsec);
}

class CDescriptor {
 public:
  explicit CDescriptor(int iFd) : m_iFd(iFd) {}
  ~CDescriptor() {
    if (m_iFd >= 0) close(m_iFd);
  }
  CDescriptor(const CDescriptor&) = delete;
  CDescriptor& operator=(const CDescriptor&) = delete;
  int get() const { return m_iFd; }

 private:
  int m_iFd;
};

std::string directoryOf(const std::string& strPath) {
  const size_t uSlash = strPath.find_last_of('/');
  if (uSlash == std::string::npos) return ".";
  return uSlash == 0 ? "/" : strPath.substr(0, uSlash);
}

std::string kindOf(uint32_t ulMode) {
  if (S_ISDIR(ulMode)) return "a directory";
  if (S_ISFIFO(ulMode)) return "a FIFO";
  if (S_ISCHR(ulMode)) return "a character device";
  if (S_ISBLK(ulMode)) return "a block device";
  if (S_ISSOCK(ulMode)) return "a socket";
  return "not a regular file";
}

std::string cannotRead(const char* pcWhat, int iError) {
  return std::string(pcWhat) + " (" + strerror(iError) + ")";
}

// "" when no one but root and this process's user can change what the
// owner and mode describe; else why not, of "the file" or "the directory D".
std::string whoElseWrites(const struct statx& stInfo, const std::string& strWhat) {
  const uid_t iSelf = geteuid();
  if (stInfo.stx_uid != 0 && stInfo.stx_uid != iSelf) {
    return strWhat + " is owned by user " + std::to_string(stInfo.stx_uid) +
           ", neither root nor this process's user " + std::to_string(iSelf);
  }
  if ((stInfo.stx_mode & S_IWOTH) != 0) return strWhat + " is writable by every user";
  if ((stInfo.stx_mode & S_IWGRP) != 0) return strWhat + " is writable by its group";
  return "";
}

std::string judgeDirectory(const std::string& strDirectory) {
  CDescriptor oDir(open(strDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statx stInfo {};
  if (oDir.get() < 0 ||
      statx(oDir.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID, &stInfo) != 0) {
    return cannotRead(("its directory " + strDirectory + " cannot be looked at").c_str(), errno);
  }
  return whoElseWrites(stInfo, "its directory " + strDirectory);
}

tagGuardedFile refused(std::string strWhy) {
  tagGuardedFile stFile;
  stFile.enResult = tagGuardedFile::Result::kRefused;
  stFile.strWhy = std::move(strWhy);
  return stFile;
}

}  // namespace

bool tagFileLook::operator==(const tagFileLook& stOther) const {
  return iError == stOther.iError && llModifiedNs == stOther.llModifiedNs &&
         llChangedNs == stOther.llChangedNs && ullSize == stOther.ullSize &&
         ullInode == stOther.ullInode && ullDevice == stOther.ullDevice &&
         ulMode == stOther.ulMode && ulOwner == stOther.ulOwner;
}

tagFileLook lookAtFile(const std::string& strPath) noexcept {
  tagFileLook stLook;
  struct statx stInfo {};
  if (statx(AT_FDCWD, strPath.c_str(), 0, STATX_BASIC_STATS, &stInfo) != 0) {
    stLook.iError = errno != 0 ? errno : EIO;
    return stLook;
  }
  stLook.llModifiedNs = nanosecondsOf(stInfo.stx_mtime);
  stLook.llChangedNs = nanosecondsOf(stInfo.stx_ctime);
  stLook.ullSize = stInfo.stx_size;
  stLook.ullInode = stInfo.stx_ino;
  stLook.ullDevice = (static_cast<uint64_t>(stInfo.stx_dev_major) << 32) | stInfo.stx_dev_minor;
  stLook.ulMode = stInfo.stx_mode;
  stLook.ulOwner = stInfo.stx_uid;
  return stLook;
}

tagGuardedFile readGuardedFile(const std::string& strPath, uint64_t ullMaxBytes) {
  // Each link on the way is judged where it lies: whoever may write its
  // directory may point it elsewhere.
  std::string strFile = strPath;
  struct statx stInfo {};
  for (int iLinks = 0;; ++iLinks) {
    if (statx(AT_FDCWD, strFile.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stInfo) != 0) {
      const int iError = errno;
      if (iError == ENOENT && iLinks == 0) return tagGuardedFile{};
      if (iError == ENOENT) return refused("a symbolic link to " + strFile + ", which is not there");
      return refused(cannotRead("cannot be looked at", iError));
    }
    const std::string strWhy = judgeDirectory(directoryOf(strFile));
    if (!strWhy.empty()) {
      return refused(strFile == strPath ? strWhy : "it leads to " + strFile + ", and " + strWhy);
    }
    if (!S_ISLNK(stInfo.stx_mode)) break;
    if (iLinks == MAX_LINKS) {
      return refused("more than " + std::to_string(MAX_LINKS) +
                     " symbolic links on the way to the file: a loop, or a chain too long");
    }
    char acTarget[4096];
    const ssize_t iLength = readlink(strFile.c_str(), acTarget, sizeof(acTarget));
    if (iLength <= 0 || static_cast<size_t>(iLength) >= sizeof(acTarget)) {
      return refused(cannotRead("a symbolic link that cannot be read", iLength < 0 ? errno : ENAMETOOLONG));
    }
    const std::string strTarget(acTarget, static_cast<size_t>(iLength));
    strFile = strTarget[0] == '/' ? strTarget : directoryOf(strFile) + "/" + strTarget;
  }
  // Only a regular file is opened at all: opening a device may do
  // something. The descriptor decides; this only spares the open.
  if (!S_ISREG(stInfo.stx_mode)) return refused("not a regular file but " + kindOf(stInfo.stx_mode));
  // O_NONBLOCK: a FIFO put in its place since does not hold the open;
  // O_NOFOLLOW: nor does a link put there since lead elsewhere.
  CDescriptor oFile(open(strFile.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_LARGEFILE));
  if (oFile.get() < 0) {
    const int iError = errno;
    if (iError == ELOOP) return refused("replaced by a symbolic link while it was read");
    return refused(cannotRead("cannot be read", iError));
  }
  if (statx(oFile.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stInfo) != 0) {
    return refused(cannotRead("cannot be looked at", errno));
  }
  if (!S_ISREG(stInfo.stx_mode)) return refused("not a regular file but " + kindOf(stInfo.stx_mode));
  if (stInfo.stx_size > ullMaxBytes) {
    return refused("larger than " + std::to_string(ullMaxBytes) + " bytes (" +
                   std::to_string(stInfo.stx_size) + ")");
  }
  tagGuardedFile stFile;
  stFile.enResult = tagGuardedFile::Result::kRead;
  char acChunk[16384];
  for (;;) {
    const ssize_t iRead = read(oFile.get(), acChunk, sizeof(acChunk));
    if (iRead < 0 && errno == EINTR) continue;
    if (iRead < 0) return refused(cannotRead("cannot be read", errno));
    if (iRead == 0) break;
    stFile.strText.append(acChunk, static_cast<size_t>(iRead));
    // A file that grows while it is read is cut at the bound, not read on.
    if (stFile.strText.size() > ullMaxBytes) {
      return refused("larger than " + std::to_string(ullMaxBytes) + " bytes");
    }
  }
  // Judged after the reading, so that a refused file still shows what it
  // holds (strText): its lines count for nothing all the same.
  const std::string strWhy = whoElseWrites(stInfo, "the file");
  if (!strWhy.empty()) {
    stFile.enResult = tagGuardedFile::Result::kRefused;
    stFile.strWhy = strWhy;
  }
  return stFile;
}
