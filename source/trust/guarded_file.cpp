#include "guarded_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_status.h"
#include "path_walk.h"

namespace {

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
  tagFileStatus stStatus;
  stLook.iError = fileStatusAt(AT_FDCWD, strPath.c_str(), 0, stStatus);
  if (stLook.iError != 0) return stLook;
  stLook.llModifiedNs = stStatus.llModifiedNs;
  stLook.llChangedNs = stStatus.llChangedNs;
  stLook.ullSize = stStatus.ullSize;
  stLook.ullInode = stStatus.ullInode;
  stLook.ullDevice = stStatus.ullDevice;
  stLook.ulMode = stStatus.ulMode;
  stLook.ulOwner = stStatus.ulOwner;
  return stLook;
}

tagGuardedFile readGuardedFile(const std::string& strPath, uint64_t ullMaxBytes) {
  const tagWalkEnd stEnd = walkToFile(strPath);
  if (stEnd.enResult == tagWalkEnd::Result::kMissing) return tagGuardedFile{};
  if (stEnd.enResult == tagWalkEnd::Result::kRefused) return refused(stEnd.strWhy);
  // Only a regular file is opened at all: opening a device may do
  // something. The descriptor decides; this only spares the open.
  if (!S_ISREG(stEnd.stEntry.ulMode)) return refused("not a regular file but " + kindOf(stEnd.stEntry.ulMode));
  // Relative to the judged folder. O_NONBLOCK: a FIFO put in the file's
  // place since does not hold the open; O_NOFOLLOW: nor does a link put
  // there since lead elsewhere.
  CDescriptor oFile(openat(stEnd.oFolder.get(), stEnd.strName.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_LARGEFILE));
  if (oFile.get() < 0) {
    const int iError = errno;
    if (iError == ELOOP) return refused("replaced by a symbolic link while it was read");
    return refused(cannotRead("cannot be read", iError));
  }
  tagFileStatus stInfo;
  const int iError = fileStatusAt(oFile.get(), "", AT_EMPTY_PATH, stInfo);
  if (iError != 0) return refused(cannotRead("cannot be looked at", iError));
  if (!S_ISREG(stInfo.ulMode)) return refused("not a regular file but " + kindOf(stInfo.ulMode));
  // The entry the walk judged, not one put in its place since.
  if (stInfo.ullInode != stEnd.stEntry.ullInode || stInfo.ullDevice != stEnd.stEntry.ullDevice) {
    return refused("replaced by another file while it was read");
  }
  if (stInfo.ullSize > ullMaxBytes) {
    return refused("larger than " + std::to_string(ullMaxBytes) + " bytes (" +
                   std::to_string(stInfo.ullSize) + ")");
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
