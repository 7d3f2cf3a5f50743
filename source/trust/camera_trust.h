// CCameraTrust: the process-wide reading of the trust file (trust_file.h)
// and of the authority files it names, shared by every filter's fetcher.
//
// current() is called by a fetch before its transfer, never on the packet
// path. At most once a second it looks at the trust file and at every
// authority file of the last reading (modification and change time, size,
// inode; trust_reading.h) and reads them all again when one changed, so
// that a new camera or a replaced authority applies to the next fetch
// without restarting the host. Each file is opened without blocking and
// judged on its descriptor (guarded_file.h); each reading logs one line per
// refused file and per bad line, and the good lines still count. A trust
// file that is missing, refused or without a rule reads as no file: the
// module then trusts exactly what it trusts without one (the system store).
//
// Thread-safe: the mutex guards the current table and the time of the last
// look and is held only to swap or copy them; the files are looked at and
// read by one fetch at a time outside it, and fetches that come meanwhile
// wait for that look on a condition variable (a bounded time, the mutex
// released), so that each goes with the reading of the files as they were
// when it began. That look never blocks: nothing is read that could.
// A table is never changed once published.
#ifndef ZQ_SOURCE_CAMERA_TRUST_H_
#define ZQ_SOURCE_CAMERA_TRUST_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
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

class CCameraTrust {
 public:
  static CCameraTrust& instance();

  // The table to use for one transfer of port ulPortID, whose tag the lines
  // of a reading it causes carry; never null. Never throws.
  std::shared_ptr<const tagTrustTable> current(uint32_t ulPortID) noexcept;

  // How long a look at the file holds: a change within it waits for the next.
  static constexpr std::chrono::milliseconds RECHECK_INTERVAL{1000};
  // How long a fetch waits for another's look at the file; past it, the
  // fetch goes with the last reading.
  static constexpr std::chrono::milliseconds LOOK_BOUND{2000};

 private:
  CCameraTrust();

  // Builds the table of one reading, taking its rules; logs what is wrong
  // with it.
  std::shared_ptr<tagTrustTable> tableOf(tagTrustReading& stReading, uint32_t ulPortID);

  std::mutex m_oMutex;
  std::shared_ptr<const tagTrustTable> m_pTable;  // guarded by m_oMutex
  std::chrono::steady_clock::time_point m_tNextLook;  // guarded by m_oMutex
  bool m_bLooking;                                    // guarded by m_oMutex
  // Signalled when a look ends; fetches that come during a look wait for
  // it here (which releases the mutex), at most LOOK_BOUND.
  std::condition_variable m_oLookDone;
  tagTrustReading m_stReading;  // only the fetch that set m_bLooking touches it
  uint64_t m_ullReadings;  // likewise
};

#endif  // ZQ_SOURCE_CAMERA_TRUST_H_
