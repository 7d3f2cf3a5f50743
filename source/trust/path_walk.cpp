#include "path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#include <algorithm>
#include <utility>

namespace {

constexpr int PATH_FLAGS = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& strFolder, const std::string& strName) {
  if (strFolder.empty() || strFolder.back() == '/') return strFolder + strName;
  return strFolder + "/" + strName;
}

std::string parentOf(const std::string& strFolder) {
  const size_t uSlash = strFolder.find_last_of('/');
  if (uSlash == std::string::npos) return strFolder + "/..";
  return uSlash == 0 ? "/" : strFolder.substr(0, uSlash);
}

std::string withError(const std::string& strWhat, int iError) {
  return strWhat + " (" + strerror(iError) + ")";
}

bool ownedByUs(uint32_t ulOwner) { return ulOwner == 0 || ulOwner == geteuid(); }

std::string foreignOwner(const std::string& strWhat, uint32_t ulOwner) {
  return strWhat + " is owned by user " + std::to_string(ulOwner) +
         ", neither root nor this process's user " + std::to_string(geteuid());
}

// A folder as a careful daemon judges its configuration's: "" when only
// root and this process's user can change what is in it, or when it is
// shared with the sticky bit (bShared then: each entry taken in it must be
// owned by one of them); else why not.
std::string judgeFolder(const tagFileStatus& stStatus, const std::string& strWhat, bool& bShared) {
  bShared = false;
  if (!ownedByUs(stStatus.ulOwner)) return foreignOwner(strWhat, stStatus.ulOwner);
  if ((stStatus.ulMode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if ((stStatus.ulMode & S_ISVTX) != 0) {
    bShared = true;
    return "";
  }
  return strWhat + ((stStatus.ulMode & S_IWOTH) != 0 ? " is writable by every user"
                                                     : " is writable by its group");
}

// The path's components, the first last: the walk takes them from the back.
std::vector<std::string> componentsOf(const std::string& strPath) {
  std::vector<std::string> vecParts;
  size_t uStart = 0;
  while (uStart <= strPath.size()) {
    size_t uEnd = strPath.find('/', uStart);
    if (uEnd == std::string::npos) uEnd = strPath.size();
    if (uEnd > uStart) vecParts.push_back(strPath.substr(uStart, uEnd - uStart));
    uStart = uEnd + 1;
  }
  std::reverse(vecParts.begin(), vecParts.end());
  return vecParts;
}

class CWalk {
 public:
  tagWalkEnd run(const std::string& strPath);

 private:
  // True when the walk found the file; false when it is missing or refused.
  bool walk(const std::string& strPath);
  bool follow(const CDescriptor& oLink);
  // False with m_stEnd refused when the folder is refused.
  bool enter(CDescriptor oFolder, const std::string& strShown, const std::string& strWhat);
  bool startAtRoot();
  bool startAtWorkingFolder();
  bool refuse(const std::string& strWhy);
  // Keeps the first folder refused on the way, and walks on: a file that
  // is not there is missing wherever its path leads (nothing to trust, no
  // line to log), one that is there is refused for that folder. After a
  // link, says where the walk was heading (strName and the rest from the
  // current folder). Always true.
  bool noteFolder(const std::string& strWhy, const std::string& strName = "");
  // The path the walk is on its way to, for a refusal after a link.
  std::string heading(const std::string& strName) const;

  tagWalkEnd m_stEnd;
  CDescriptor m_oFolder;
  std::string m_strFolder;  // as the walk reached it
  std::string m_strFolderRefused;  // the first folder refused on the way
  bool m_bShared = false;
  int m_iLinks = 0;
  std::vector<std::string> m_vecRest;  // the components left, the next one last
};

std::string CWalk::heading(const std::string& strName) const {
  std::string strPath = strName.empty() ? m_strFolder : joined(m_strFolder, strName);
  for (auto it = m_vecRest.rbegin(); it != m_vecRest.rend(); ++it) strPath = joined(strPath, *it);
  return strPath;
}

bool CWalk::refuse(const std::string& strWhy) {
  m_stEnd.enResult = tagWalkEnd::Result::kRefused;
  m_stEnd.strWhy = strWhy;
  return false;
}

bool CWalk::noteFolder(const std::string& strWhy, const std::string& strName) {
  if (strWhy.empty() || !m_strFolderRefused.empty()) return true;
  m_strFolderRefused =
      m_iLinks == 0 ? strWhy : "it leads to " + heading(strName) + ", and " + strWhy;
  return true;
}

bool CWalk::enter(CDescriptor oFolder, const std::string& strShown, const std::string& strWhat) {
  tagFileStatus stStatus;
  const int iError = fileStatusAt(oFolder.get(), "", AT_EMPTY_PATH, stStatus);
  if (iError != 0) return refuse(withError(strWhat + " cannot be looked at", iError));
  const std::string strWhy = judgeFolder(stStatus, strWhat, m_bShared);
  m_oFolder = std::move(oFolder);
  m_strFolder = strShown;
  return noteFolder(strWhy);
}

bool CWalk::startAtRoot() {
  CDescriptor oRoot(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (oRoot.get() < 0) return refuse(withError("the directory / cannot be looked at", errno));
  return enter(std::move(oRoot), "/", "the directory / on the way");
}

// The working folder and each folder above it, up to "/": a relative path
// is only as safe as they are.
bool CWalk::startAtWorkingFolder() {
  CDescriptor oHere(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (oHere.get() < 0) return refuse(withError("the working directory cannot be looked at", errno));
  char acPath[PATH_MAX];
  const std::string strHere = getcwd(acPath, sizeof(acPath)) != nullptr ? acPath : ".";
  CDescriptor oUp(dup(oHere.get()));
  std::string strUp = strHere;
  for (int iLevel = 0; oUp.get() >= 0 && iLevel < PATH_MAX / 2; ++iLevel) {
    tagFileStatus stUp;
    tagFileStatus stParent;
    CDescriptor oParent(openat(oUp.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int iError = oParent.get() < 0 ? errno : fileStatusAt(oUp.get(), "", AT_EMPTY_PATH, stUp);
    if (iError == 0) iError = fileStatusAt(oParent.get(), "", AT_EMPTY_PATH, stParent);
    if (iError != 0) {
      return refuse(withError("the directory " + strUp + " on the way cannot be looked at", iError));
    }
    bool bShared = false;
    const std::string strWhy = judgeFolder(stUp, "the directory " + strUp + " on the way", bShared);
    noteFolder(strWhy);
    if (stParent.ullInode == stUp.ullInode && stParent.ullDevice == stUp.ullDevice) break;
    oUp = std::move(oParent);
    strUp = parentOf(strUp);
  }
  return enter(std::move(oHere), strHere, "the working directory " + strHere);
}

tagWalkEnd CWalk::run(const std::string& strPath) {
  walk(strPath);
  return std::move(m_stEnd);
}

bool CWalk::walk(const std::string& strPath) {
  if (strPath.empty()) return refuse("an empty path");
  m_vecRest = componentsOf(strPath);
  if (!(strPath[0] == '/' ? startAtRoot() : startAtWorkingFolder())) return false;
  while (!m_vecRest.empty()) {
    const std::string strName = m_vecRest.back();
    m_vecRest.pop_back();
    if (strName == ".") continue;
    const std::string strShown = joined(m_strFolder, strName);
    if (strName == "..") {
      CDescriptor oParent(openat(m_oFolder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (oParent.get() < 0) return refuse(withError(strShown + " cannot be looked at", errno));
      const std::string strParent = parentOf(m_strFolder);
      if (!enter(std::move(oParent), strParent, "the directory " + strParent + " on the way")) {
        return false;
      }
      continue;
    }
    CDescriptor oEntry(openat(m_oFolder.get(), strName.c_str(), PATH_FLAGS));
    tagFileStatus stEntry;
    const int iError = oEntry.get() < 0 ? errno
                                        : fileStatusAt(oEntry.get(), "", AT_EMPTY_PATH, stEntry);
    if (iError == ENOENT && m_iLinks == 0) {
      m_stEnd.enResult = tagWalkEnd::Result::kMissing;
      return false;
    }
    if (iError == ENOENT && m_strFolderRefused.empty()) {
      return refuse("a symbolic link to " + heading(strName) + ", which is not there");
    }
    if (iError == ENOENT) return refuse(m_strFolderRefused);
    if (iError != 0) return refuse(withError(strShown + " cannot be looked at", iError));
    // In a shared folder with the sticky bit, only an entry of root or this
    // process's user is safe from being renamed or replaced.
    if (m_bShared && !ownedByUs(stEntry.ulOwner)) {
      noteFolder(
          foreignOwner(strShown, stEntry.ulOwner) + ", in the shared directory " + m_strFolder,
          strName);
    }
    if (S_ISLNK(stEntry.ulMode)) {
      if (!follow(oEntry)) return false;
      continue;
    }
    if (S_ISDIR(stEntry.ulMode) && !m_vecRest.empty()) {
      const std::string strWhat = m_vecRest.size() == 1 ? "its directory " + strShown
                                                       : "the directory " + strShown + " on the way";
      if (!enter(std::move(oEntry), strShown, strWhat)) return false;
      continue;
    }
    if (!m_vecRest.empty()) return refuse(strShown + " is not a directory");
    if (!m_strFolderRefused.empty()) return refuse(m_strFolderRefused);
    m_stEnd.enResult = tagWalkEnd::Result::kFound;
    m_stEnd.oFolder = std::move(m_oFolder);
    m_stEnd.strName = strName;
    m_stEnd.oEntry = std::move(oEntry);
    m_stEnd.stEntry = stEntry;
    return true;
  }
  // The path ends in a folder ("/", "a/.").
  return refuse("not a regular file but a directory");
}

// The link's target takes its place in the walk: from "/" for an absolute
// one, else from the folder that holds the link.
bool CWalk::follow(const CDescriptor& oLink) {
  if (++m_iLinks > MAX_WALK_LINKS) {
    return refuse("more than " + std::to_string(MAX_WALK_LINKS) +
                  " symbolic links on the way to the file: a loop, or a chain too long");
  }
  char acTarget[PATH_MAX];
  const ssize_t iLength = readlinkat(oLink.get(), "", acTarget, sizeof(acTarget));
  if (iLength <= 0 || static_cast<size_t>(iLength) >= sizeof(acTarget)) {
    return refuse(withError("a symbolic link that cannot be read", iLength < 0 ? errno : ENAMETOOLONG));
  }
  const std::string strTarget(acTarget, static_cast<size_t>(iLength));
  const std::vector<std::string> vecTarget = componentsOf(strTarget);
  m_vecRest.insert(m_vecRest.end(), vecTarget.begin(), vecTarget.end());
  return strTarget[0] != '/' || startAtRoot();
}

}  // namespace

CDescriptor& CDescriptor::operator=(CDescriptor&& oOther) noexcept {
  if (this != &oOther) {
    reset(oOther.m_iFd);
    oOther.m_iFd = -1;
  }
  return *this;
}

void CDescriptor::reset(int iFd) {
  if (m_iFd >= 0) close(m_iFd);
  m_iFd = iFd;
}

std::string whoElseWrites(const tagFileStatus& stStatus, const std::string& strWhat) {
  if (!ownedByUs(stStatus.ulOwner)) return foreignOwner(strWhat, stStatus.ulOwner);
  if ((stStatus.ulMode & S_IWOTH) != 0) return strWhat + " is writable by every user";
  if ((stStatus.ulMode & S_IWGRP) != 0) return strWhat + " is writable by its group";
  return "";
}

tagWalkEnd walkToFile(const std::string& strPath) { return CWalk().run(strPath); }
