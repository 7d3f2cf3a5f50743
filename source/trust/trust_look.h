// One look at the trust file and at its authority files, on a thread of its
// own (camera_trust.h says why): whether they changed since the last
// reading, and if so the new reading and the table built from it. The
// thread touches nothing but its tagTrustLook, which it shares with the
// module (shared_ptr), so that a look the module has stopped waiting for
// may end at any time, even after the module was released. It writes no
// log line: it keeps its lines for the fetch that takes its table.
#ifndef ZQ_SOURCE_TRUST_LOOK_H_
#define ZQ_SOURCE_TRUST_LOOK_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "trust_reading.h"

// One reading of the trust file.
struct tagTrustTable {
  uint64_t ullGeneration = 0;  // 0 for the table of no file; each reading counts up
  tagTrustRules stRules;
  // The certificates of the authority files, in the order of their lines.
  std::vector<std::shared_ptr<X509>> vecAuthorities;

  bool empty() const { return stRules.vecPins.empty() && vecAuthorities.empty(); }
};

// The name the look's thread carries (/proc/PID/task/TID/comm).
extern const char* const TRUST_LOOK_THREAD_NAME;

struct tagTrustLook {
  using Clock = std::chrono::steady_clock;

  // Set before the thread starts; then the thread's alone until bDone.
  uint32_t ulPortID = 0;  // of the fetch that started the look: its lines carry its tag
  std::string strPath;
  uint64_t ullGeneration = 0;  // of the table it builds
  Clock::time_point tStarted;
  Clock::time_point tBound;  // no fetch waits for the look past it
  tagTrustReading stReading;  // the last reading in; the new one out
  // Out: the new table, null when nothing changed (or memory ran out), and
  // the lines that say what is wrong with the files, for a fetch to write.
  std::shared_ptr<tagTrustTable> pTable;
  std::vector<std::function<void()>> vecLines;

  // Whether the look ended by tEnd; waits for it until then (without any
  // lock of the module's).
  bool waitUntil(Clock::time_point tEnd);
  bool done();

  std::mutex oMutex;
  std::condition_variable oDone;
  bool bDone = false;  // guarded by oMutex
};

// The body of the look's thread.
void runTrustLook(std::shared_ptr<tagTrustLook> pLook) noexcept;

// The look's thread: a POSIX thread with a small stack (LOOK_STACK_BYTES;
// a 32-bit host's address space is counted in thread stacks), joined or
// left to itself, never both.
class CLookThread {
 public:
  static constexpr size_t LOOK_STACK_BYTES = 256 * 1024;

  CLookThread() = default;
  ~CLookThread();  // leaves a thread still joinable to itself
  CLookThread(CLookThread&& oOther) noexcept;
  CLookThread& operator=(CLookThread&& oOther) noexcept;
  CLookThread(const CLookThread&) = delete;
  CLookThread& operator=(const CLookThread&) = delete;

  // Starts runTrustLook(pLook); 0, or the error of pthread_create.
  int start(std::shared_ptr<tagTrustLook> pLook);
  bool joinable() const { return m_bJoinable; }
  void join();
  void detach();

 private:
  pthread_t m_oThread{};
  bool m_bJoinable = false;
};

// Keeps the module loaded for the rest of the process (RTLD_NODELETE), so
// that a look that outlives the host's dlclose returns into mapped code.
// True when done (or when the module is not a library of its own).
bool keepModuleLoaded() noexcept;

#endif  // ZQ_SOURCE_TRUST_LOOK_H_
