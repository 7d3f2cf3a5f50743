// CCameraTrust: the process-wide reading of the trust file (trust_file.h),
// shared by every filter's fetcher.
//
// current() is called by a fetch before its transfer, never on the packet
// path. At most once a second it looks at the file's modification time,
// size and inode, and reads it again when they changed, so that a new
// camera is trusted without restarting the host. Each reading logs one
// line per bad line (its number and what is wrong) and the good lines still
// count. A file that cannot be read, holds no rule or is writable by every
// user (refused with its own line) reads as no file: the module then trusts
// exactly what it trusts without one (the system store).
//
// Thread-safe: the mutex guards the current table and the time of the last
// look and is held only to swap or copy them; the file is looked at and read
// by one fetch at a time outside it, and fetches that come meanwhile wait
// for that look on a condition variable (a bounded time, the mutex released),
// so that each goes with the reading of the file as it was when it began.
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

#include "trust_file.h"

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

  // What a look at the file saw; a reading is due when it differs.
  struct tagFileState {
    bool bExists = false;
    int64_t llModifiedNs = 0;
    int64_t llSize = 0;
    uint64_t ullInode = 0;
    uint32_t ulMode = 0;
    std::string strPath;
    bool operator==(const tagFileState& stOther) const;
  };
  // Reads the file that stState describes; logs what is wrong with it.
  std::shared_ptr<tagTrustTable> readTable(const tagFileState& stState, uint32_t ulPortID);
  void loadAuthorities(tagTrustTable& stTable, const std::string& strPath);

  std::mutex m_oMutex;
  std::shared_ptr<const tagTrustTable> m_pTable;  // guarded by m_oMutex
  std::chrono::steady_clock::time_point m_tNextLook;  // guarded by m_oMutex
  bool m_bLooking;                                    // guarded by m_oMutex
  // Signalled when a look ends; fetches that come during a look wait for
  // it here (which releases the mutex), at most LOOK_BOUND.
  std::condition_variable m_oLookDone;
  tagFileState m_stFile;  // only the fetch that set m_bLooking touches it
  uint64_t m_ullReadings;  // likewise
};

#endif  // ZQ_SOURCE_CAMERA_TRUST_H_
