// CFilterLock: the filter's mutex taken for one call on the packet and push
// paths. ACE_Guard's acquire and release are calls into ACE's library,
// each calling on to pthread: per packet that was two calls and their
// frames more than the lock itself (about 9 instructions each on x86-64,
// 17 on i386). The same mutex is taken directly here; a call that hands
// the lock over to an out-of-line step (disown) leaves it to an ACE_Guard
// that owns it there, as before.
#ifndef ZQ_SOURCE_FILTER_LOCK_H_
#define ZQ_SOURCE_FILTER_LOCK_H_

#include <ace/Thread_Mutex.h>
#include <pthread.h>

class CFilterLock {
 public:
  explicit CFilterLock(ACE_Thread_Mutex& oMutex)
      : m_pMutex(&oMutex.lock()), m_bLocked(pthread_mutex_lock(m_pMutex) == 0) {}
  ~CFilterLock() {
    if (m_bLocked) pthread_mutex_unlock(m_pMutex);
  }
  CFilterLock(const CFilterLock&) = delete;
  CFilterLock& operator=(const CFilterLock&) = delete;

  bool locked() const { return m_bLocked; }
  // The caller's next step owns the mutex from here and releases it.
  void disown() { m_bLocked = false; }

 private:
  pthread_mutex_t* m_pMutex;
  bool m_bLocked;
};

#endif  // ZQ_SOURCE_FILTER_LOCK_H_
