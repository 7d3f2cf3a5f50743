// Ctrl-C (SIGINT) and SIGTERM for zq-host: instead of ending the process
// on the spot, they ask the ports to stop, so that the summary of what was
// done so far can still be printed. One thread waits for the signals, which
// every other thread has blocked. SIGUSR2 is the watcher's own end: one
// sent from outside is taken and ignored.
#ifndef ZQ_TOOLS_ZQ_HOST_INTERRUPT_H_
#define ZQ_TOOLS_ZQ_HOST_INTERRUPT_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class CInterrupt {
 public:
  // Blocks the signals in the calling thread, which must be the only one
  // so far, so that every thread started later inherits the mask.
  CInterrupt();
  ~CInterrupt();

  CInterrupt(const CInterrupt&) = delete;
  CInterrupt& operator=(const CInterrupt&) = delete;

  bool requested() const { return m_bRequested.load(); }
  // Waits dSeconds, or less if a signal comes; true when one came.
  bool waitFor(double dSeconds);

  // The exit code of a run that was interrupted: 128 + the signal.
  int exitCode() const { return 128 + m_iSignal.load(); }

 private:
  void watch();

  std::atomic<bool> m_bRequested{false};
  std::atomic<bool> m_bEnding{false};  // set by the destructor before its SIGUSR2
  std::atomic<int> m_iSignal{0};
  std::mutex m_oMutex;
  std::condition_variable m_oSignalled;
  std::thread m_oWatcher;
};

#endif  // ZQ_TOOLS_ZQ_HOST_INTERRUPT_H_
