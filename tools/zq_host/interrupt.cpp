#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

namespace {

// SIGUSR2 only tells the watcher that the program ends, and only once the
// destructor has said so: one sent from outside changes nothing.
sigset_t watchedSignals() {
  sigset_t stSet;
  sigemptyset(&stSet);
  sigaddset(&stSet, SIGINT);
  sigaddset(&stSet, SIGTERM);
  sigaddset(&stSet, SIGUSR2);
  return stSet;
}

}  // namespace

CInterrupt::CInterrupt() {
  const sigset_t stSet = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &stSet, nullptr);
  m_oWatcher = std::thread([this] { watch(); });
}

CInterrupt::~CInterrupt() {
  // Before the signal: a SIGUSR2 from outside that is still pending merges
  // with this one, and the watcher then sees the flag.
  m_bEnding = true;
  pthread_kill(m_oWatcher.native_handle(), SIGUSR2);
  m_oWatcher.join();
}

void CInterrupt::watch() {
  const sigset_t stSet = watchedSignals();
  int iSignal = 0;
  while (sigwait(&stSet, &iSignal) == 0) {
    if (iSignal == SIGUSR2) {
      if (m_bEnding.load()) return;
      continue;  // from outside: the watcher stays, and so does Ctrl-C
    }
    {
      std::lock_guard<std::mutex> oLock(m_oMutex);
      if (m_iSignal.load() == 0) m_iSignal = iSignal;
      m_bRequested = true;
    }
    m_oSignalled.notify_all();
  }
}

bool CInterrupt::waitFor(double dSeconds) {
  std::unique_lock<std::mutex> oLock(m_oMutex);
  return m_oSignalled.wait_for(oLock, std::chrono::duration<double>(dSeconds),
                               [this] { return m_bRequested.load(); });
}
