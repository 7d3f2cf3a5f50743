// A TCP listener on 127.0.0.1, on a port it picks, that records what it is
// sent: a stand-in for a proxy that must see nothing. It answers each
// request (a blank line seen) with "502 Bad Gateway" and closes, so that a
// client which does use it fails at once instead of waiting.
//
// Stops and closes everything in its destructor.
#ifndef ZQ_TESTS_SUPPORT_RECORDING_LISTENER_H_
#define ZQ_TESTS_SUPPORT_RECORDING_LISTENER_H_

#include <stddef.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zqtest {

class CRecordingListener {
 public:
  CRecordingListener();  // throws std::runtime_error when it cannot listen
  ~CRecordingListener();

  CRecordingListener(const CRecordingListener&) = delete;
  CRecordingListener& operator=(const CRecordingListener&) = delete;

  int port() const { return m_iPort; }
  size_t connections() const { return m_uConnections.load(); }
  size_t bytes() const;
  // The first bytes received (up to 4 KiB), for failure messages.
  std::string received() const;

 private:
  void run();

  int m_iListenFd = -1;
  int m_iPort = 0;
  int m_aiWakePipe[2] = {-1, -1};
  std::atomic<size_t> m_uConnections{0};
  mutable std::mutex m_oMutex;
  size_t m_uBytes = 0;
  std::string m_strReceived;
  std::thread m_oThread;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_RECORDING_LISTENER_H_
