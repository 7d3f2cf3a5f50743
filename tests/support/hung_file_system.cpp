// Serves a one-file FUSE file system from a thread of this process and can hold back the answers
// about that file. The constructor makes a folder, mounts on it and starts the loop; libfuse then
// calls the callbacks on its own threads, and these reach the object through the context's private
// data. A look at the file blocks in waitWhileHung() until release() clears the flag that both use
// under the mutex. The destructor has to release before it stops the server.
#define FUSE_USE_VERSION 312
#include "hung_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zqtest {

namespace {

const char* const FILE_PATH = "/trust";

// Works only inside a callback, where libfuse has a context for the calling thread.
CHungFileSystem* self() {
  return static_cast<CHungFileSystem*>(fuse_get_context()->private_data);
}

void* onInit(struct fuse_conn_info*, struct fuse_config* pstConfig) {
  // Every look reaches the server: nothing the kernel could answer itself.
  pstConfig->entry_timeout = 0;
  pstConfig->attr_timeout = 0;
  pstConfig->negative_timeout = 0;
  pstConfig->direct_io = 1;
  // What init returns becomes the private data of later callbacks, so the object pointer is handed
  // on here for self().
  return fuse_get_context()->private_data;
}

int onGetattr(const char* pcPath, struct stat* pstStat, struct fuse_file_info*) {
  // Zeroed uid and gid make root the owner of both the folder and the file.
  memset(pstStat, 0, sizeof(*pstStat));
  // The root is answered before any wait, so the mount point itself stays usable while the file
  // hangs.
  if (strcmp(pcPath, "/") == 0) {
    pstStat->st_mode = S_IFDIR | 0755;
    pstStat->st_nlink = 2;
    return 0;
  }
  if (strcmp(pcPath, FILE_PATH) != 0) return -ENOENT;
  self()->waitWhileHung();
  pstStat->st_mode = S_IFREG | 0644;
  pstStat->st_nlink = 1;
  pstStat->st_size = static_cast<off_t>(self()->text().size());
  return 0;
}

int onReaddir(const char* pcPath, void* pBuffer, fuse_fill_dir_t fnFill, off_t,
              struct fuse_file_info*, enum fuse_readdir_flags) {
  if (strcmp(pcPath, "/") != 0) return -ENOENT;
  fnFill(pBuffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fnFill(pBuffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // The + 1 skips the leading slash: a directory entry is a bare name, "trust".
  fnFill(pBuffer, FILE_PATH + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int onOpen(const char* pcPath, struct fuse_file_info* pstInfo) {
  if (strcmp(pcPath, FILE_PATH) != 0) return -ENOENT;
  if ((pstInfo->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

int onRead(const char* pcPath, char* pcBuffer, size_t uSize, off_t llOffset,
           struct fuse_file_info*) {
  if (strcmp(pcPath, FILE_PATH) != 0) return -ENOENT;
  const std::string& strText = self()->text();
  // An offset at or past the end reads as end of file. With a 10-byte text, a read of 4096 at
  // offset 8 gives 2 bytes, and one at offset 10 gives 0.
  if (llOffset < 0 || static_cast<size_t>(llOffset) >= strText.size()) return 0;
  const size_t uCount = std::min(uSize, strText.size() - static_cast<size_t>(llOffset));
  memcpy(pcBuffer, strText.data() + llOffset, uCount);
  return static_cast<int>(uCount);
}

struct fuse_operations operations() {
  struct fuse_operations stOps {};
  stOps.init = onInit;
  stOps.getattr = onGetattr;
  stOps.readdir = onReaddir;
  stOps.open = onOpen;
  stOps.read = onRead;
  return stOps;
}

}  // namespace

bool fuseAvailable() { return access("/dev/fuse", R_OK | W_OK) == 0; }

CHungFileSystem::CHungFileSystem(const std::string& strParent, std::string strText, bool bHung)
    : m_strText(std::move(strText)), m_bHung(bHung) {
  std::string strTemplate = strParent + "/fuse-XXXXXX";
  // mkdtemp makes the folder 0700; the chmod opens it to other users.
  if (mkdtemp(&strTemplate[0]) == nullptr || chmod(strTemplate.c_str(), 0755) != 0) {
    m_strWhy = std::string("no mount point: ") + strerror(errno);
    return;
  }
  m_strMountPoint = strTemplate;
  static const struct fuse_operations s_stOps = operations();
  char acName[] = "zq-hung-fs";
  char* apcArgs[] = {acName, nullptr};
  struct fuse_args stArgs = FUSE_ARGS_INIT(1, apcArgs);
  struct fuse* pFuse = fuse_new(&stArgs, &s_stOps, sizeof(s_stOps), this);
  fuse_opt_free_args(&stArgs);  // what fuse_new added to them
  if (pFuse == nullptr) {
    m_strWhy = "fuse_new failed";
    return;
  }
  if (fuse_mount(pFuse, m_strMountPoint.c_str()) != 0) {
    fuse_destroy(pFuse);
    m_strWhy = "fuse_mount failed (no privilege to mount?)";
    return;
  }
  // Set only once the mount stands, so mounted() is false after each early return and the
  // destructor then skips the unmounting.
  m_pFuse = pFuse;
  // Several requests at once: one waits while hung, others go on.
  m_oServer = std::thread([pFuse] { fuse_loop_mt(pFuse, nullptr); });
}

CHungFileSystem::~CHungFileSystem() {
  if (m_pFuse != nullptr) {
    // A worker still waiting in onGetattr would never finish, and the join below would block for
    // good.
    release();
    // Unmounted from here, the kernel ends the connection: the server's
    // workers read ENODEV and stop. The device is closed only after them
    // (fuse_unmount), so that none still reads it then.
    fuse_exit(m_pFuse);
    // A mount still in use refuses the plain unmount; MNT_DETACH takes it out of the tree anyway.
    if (umount2(m_strMountPoint.c_str(), 0) != 0) umount2(m_strMountPoint.c_str(), MNT_DETACH);
    if (m_oServer.joinable()) m_oServer.join();
    // Frees what the mount kept (its unmount finds nothing left to do).
    fuse_unmount(m_pFuse);
    fuse_destroy(m_pFuse);
  }
  if (!m_strMountPoint.empty()) rmdir(m_strMountPoint.c_str());
}

void CHungFileSystem::release() {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_bHung = false;
  m_oReleased.notify_all();
}

int CHungFileSystem::hungLooks() {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_iHungLooks;
}

void CHungFileSystem::waitWhileHung() {
  std::unique_lock<std::mutex> oLock(m_oMutex);
  if (!m_bHung) return;
  // Counted before the wait, so a test can poll hungLooks() to learn that a look is being held.
  ++m_iHungLooks;
  // Until release(): that is the point of this file system.
  m_oReleased.wait(oLock, [this] { return !m_bHung; });
}

}  // namespace zqtest
