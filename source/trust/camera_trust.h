// CCameraTrust: the process-wide reading of the trust file (trust_file.h)
// and of the authority files it names, shared by every filter's fetcher.
//
// current() is called by a fetch before its transfer, never on the packet
// path. At most once a second it looks at the trust file and at every
// authority file of the last reading (modification and change time, size,
// inode; trust_reading.h) and reads them all again when one changed, so
// that a new camera or a replaced authority applies to the next fetch
// without restarting the host. Each file is reached by a walk whose every
// folder is judged and read without blocking (guarded_file.h); each reading
// logs one line per refused file and per bad line, and the good lines still
// count. A trust file that is missing, refused or without a rule reads as
// no file: the module then trusts exactly what it trusts without one (the
// system store).
//
// The look runs on a thread of its own (trust_look.h), the one thread the
// module starts: a file system that does not answer (a hung NFS, FUSE or
// autofs mount) blocks the system call for as long as it likes, and no
// bound of the calling thread can end that. The fetch that starts the
// look, and every fetch that comes meanwhile, waits for it until
// LOOK_BOUND after its start, without any lock held. A look that passes
// its bound is left to itself: that fetch says so once (warning level),
// and from then on no fetch of any port waits for a look: each goes at
// once with the table last read (or the system store, if none was) until
// the look ends; no other look starts meanwhile, so there is one look
// thread at most however long it hangs. The fetch that finds a look ended
// takes its table, writes its lines and joins its thread.
//
// Released while a look hangs (GloalFilterRelease, dlclose), the module
// neither waits for it nor can be unmapped under it: the look that passed
// its bound marked the module RTLD_NODELETE, so it stays loaded for the
// rest of the process. What is left then: that thread, blocked in the
// kernel, its descriptors of the folders on the way, its reading and the
// module's mapping, until the file system answers or the process ends.
//
// Thread-safe: the mutex guards the current table, the look under way and
// the time of the next look, and is held only to swap or copy them.
// A table is never changed once published.
#ifndef ZQ_SOURCE_CAMERA_TRUST_H_
#define ZQ_SOURCE_CAMERA_TRUST_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trust_look.h"

class CCameraTrust {
 public:
  static CCameraTrust& instance();
  ~CCameraTrust();

  // The table to use for one transfer of port ulPortID, whose tag the lines
  // of a reading it causes carry; never null. Never throws.
  std::shared_ptr<const tagTrustTable> current(uint32_t ulPortID) noexcept;

  // How long a look at the file holds: a change within it waits for the next.
  static constexpr std::chrono::milliseconds RECHECK_INTERVAL{1000};
  // How long after a look's start fetches wait for it; past it, they go
  // with the last reading and no longer wait for that look.
  static constexpr std::chrono::milliseconds LOOK_BOUND{2000};

 private:
  using CLines = std::vector<std::function<void()>>;

  CCameraTrust();
  CCameraTrust(const CCameraTrust&) = delete;
  CCameraTrust& operator=(const CCameraTrust&) = delete;

  // Under m_oMutex. startLook: a new look and its thread; finish: the table
  // of the ended look published, its lines and its thread handed out.
  void startLook(uint32_t ulPortID, tagTrustLook::Clock::time_point tNow, CLines& vecLines);
  void finish(CLines& vecLines, CLookThread& oEnded);
  // Under m_oMutex, once per look that passed its bound.
  void leaveOverdueLook(uint32_t ulPortID, CLines& vecLines);

  std::mutex m_oMutex;
  std::shared_ptr<const tagTrustTable> m_pTable;       // guarded by m_oMutex
  tagTrustLook::Clock::time_point m_tNextLook;         // guarded by m_oMutex
  std::shared_ptr<tagTrustLook> m_pLook;  // the look under way, or null; guarded by m_oMutex
  CLookThread m_oLookThread;              // its thread until joined or left; likewise
  bool m_bOverdue = false;                // it passed its bound; likewise
  tagTrustReading m_stReading;  // the last reading, while no look holds it; likewise
  uint64_t m_ullReadings = 0;   // likewise
};

#endif  // ZQ_SOURCE_CAMERA_TRUST_H_
