// A file system that hangs on purpose: libfuse3 served by a thread of the
// test's own process, mounted on a fresh folder, holding one file "trust"
// (root's, 0644) in its root (root's, 0755). While hung, every look at the
// file (its lookup, its attributes) waits in the server until release(),
// as a stalled NFS, FUSE or autofs mount holds whoever looks at it. No
// caching by the kernel: each look reaches the server.
#ifndef ZQ_TESTS_SUPPORT_HUNG_FILE_SYSTEM_H_
#define ZQ_TESTS_SUPPORT_HUNG_FILE_SYSTEM_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace zqtest {

class CHungFileSystem {
 public:
  // Mounts under strParent (a folder of root's) with the file's text;
  // mounted() says whether that worked, why() why not.
  CHungFileSystem(const std::string& strParent, std::string strText, bool bHung);
  // Releases every look, unmounts and stops the server.
  ~CHungFileSystem();
  CHungFileSystem(const CHungFileSystem&) = delete;
  CHungFileSystem& operator=(const CHungFileSystem&) = delete;

  bool mounted() const { return m_pFuse != nullptr; }
  const std::string& why() const { return m_strWhy; }
  const std::string& mountPoint() const { return m_strMountPoint; }
  // Lets the looks that wait go on, and the next ones through at once.
  void release();
  // How many looks at the file came while hung (waiting or released since).
  int hungLooks();

  // Called by the server's callbacks.
  void waitWhileHung();
  const std::string& text() const { return m_strText; }

 private:
  std::string m_strMountPoint;
  std::string m_strText;
  std::string m_strWhy;
  struct fuse* m_pFuse = nullptr;
  std::thread m_oServer;
  std::mutex m_oMutex;
  std::condition_variable m_oReleased;
  bool m_bHung;       // guarded by m_oMutex
  int m_iHungLooks = 0;  // likewise
};

// Whether this machine can mount a FUSE file system at all: /dev/fuse.
bool fuseAvailable();

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_HUNG_FILE_SYSTEM_H_
