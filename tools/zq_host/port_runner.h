// One port of zq-host: a filter driven from one thread, as a host drives
// it. The thread creates and opens the filter, pushes pictures and names
// URLs in job order, polls readDataPacket, reassembles every picture from
// the packet headers and checks it, and closes and deletes the filter.
#ifndef ZQ_TOOLS_ZQ_HOST_PORT_RUNNER_H_
#define ZQ_TOOLS_ZQ_HOST_PORT_RUNNER_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fetch_report.h"
#include "module_events.h"
#include "packet_assembler.h"
#include "picture_info.h"
#include "zq_source_filter.h"

class CConsole;
class CHostModule;
class CInterrupt;

struct tagPortJob {
  enum class Kind { kPush, kFetch };
  Kind enKind = Kind::kPush;
  std::string strLabel;  // what zq-host prints: the file, or the masked URL
  std::string strUrl;    // kFetch: given to setLocalAddr unchanged
  // kPush: the picture; kFetch: the bytes the server is known to send, or
  // null when only the stream rules can be checked.
  std::shared_ptr<const std::string> pBytes;
  // File name in the output folder, before the extension of the picture's
  // format is added; empty: not written.
  std::string strOutName;
};

// What came of one job.
struct tagJobResult {
  enum class State { kNotRun, kPicture, kFailed };
  State enState = State::kNotRun;
  uint32_t ulPort = 0;
  bool bFetch = false;
  std::string strLabel;
  std::string strReason;  // kFailed: why, in a user's words
  tagFetchFailure stFailure;  // a fetch that gave no picture: what the module said
  uint32_t ulSeq = 0;
  uint64_t ullBytes = 0;
  uint32_t ulPackets = 0;
  double dMs = 0;     // from the push or the naming of the URL to the last packet
  long lStatus = -1;  // a fetch's HTTP status, -1 unknown
  bool bHasReport = false;  // stReport holds the module's report of the transfer
  tagFetchReport stReport;
  tagPictureInfo stInfo;
  std::string strFile;  // written to the output folder under this name; "" if not
};

struct tagPortOptions {
  uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;  // readDataPacket buffer
  std::string strOutDir;                                       // empty: write nothing
  bool bDump = false;                                          // print every header
  bool bQuiet = false;  // no line per matched picture (errors are always shown)
  // A failed job's line is left to fnOnResult's table row: no line of its
  // own on stderr (where both share a terminal, it would show twice).
  bool bFailureInRow = false;
  double dIntervalSeconds = 0;  // at least this long from one fetch's start to the next
  CInterrupt* pInterrupt = nullptr;  // ends the run early once requested
  // Called on the port's thread with every job's result as it settles.
  std::function<void(const tagJobResult&)> fnOnResult;
};

class CPortRunner {
 public:
  CPortRunner(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
              uint32_t ulPort, std::vector<tagPortJob> vecJobs, tagPortOptions stOptions);

  CPortRunner(const CPortRunner&) = delete;
  CPortRunner& operator=(const CPortRunner&) = delete;

  // The whole life of the port's filter; call on the port's own thread.
  void run();

  uint32_t port() const { return m_ulPort; }
  size_t jobCount() const { return m_vecJobs.size(); }
  // Readable from other threads while run() goes on.
  uint64_t pictures() const { return m_ullPictures.load(); }  // received and matched
  uint64_t packets() const { return m_ullPackets.load(); }
  uint64_t bytes() const { return m_ullBytes.load(); }
  uint64_t errors() const { return m_ullErrors.load(); }
  uint64_t settled() const { return m_ullSettled.load(); }  // jobs finished either way
  // Jobs pushed or fetched that have not finished: after an interrupt,
  // those it cut off.
  uint64_t unfinished() const { return m_ullBegun.load() - m_ullSettled.load(); }
  uint64_t begun() const { return m_ullBegun.load(); }
  double seconds() const;
  // The URL of the fetch in progress and how long it has run, "" if none.
  std::string waitingFor(double& dSeconds) const;
  // A copy of the results so far, one per job.
  std::vector<tagJobResult> results() const;

 private:
  struct tagPending {
    size_t uJob;
    uint32_t ulSeq;  // sequence number its first packet must carry
    std::chrono::steady_clock::time_point oStart;
  };
  enum class Read { kNone, kPacket, kFatal };

  void driveFilter(CISourceFilter& oFilter);
  void pushJob(CISourceFilter& oFilter, size_t uJob);
  // False when the filter failed for good.
  bool fetchJob(CISourceFilter& oFilter, size_t uJob);
  Read readOne(CISourceFilter& oFilter);
  void onPicture();
  void dumpHeader(const char* pcPacket, uint32_t ulLength);
  void settleLost(const std::string& strWhy);
  // strText on stderr, unless bQuiet says the caller's row shows it; counted.
  void fail(const std::string& strText, bool bQuiet = false);
  void failJob(size_t uJob, const std::string& strWhy);
  // strLine: the error line, if not "port N: LABEL: strWhy".
  void failJob(size_t uJob, const std::string& strWhy, tagJobResult stResult,
               const std::string& strLine = std::string());
  void settle(size_t uJob, tagJobResult stResult);
  // Waits until the next fetch may start; false when interrupted.
  bool waitForInterval();
  bool interrupted() const;

  CHostModule& m_oModule;
  CModuleEvents& m_oEvents;
  CConsole& m_oConsole;
  const uint32_t m_ulPort;
  const std::vector<tagPortJob> m_vecJobs;
  const tagPortOptions m_stOptions;

  CPacketAssembler m_oAssembler;
  std::vector<char> m_vecBuffer;
  std::deque<tagPending> m_dqPending;  // pushed or fetched, first packet not yet seen
  uint32_t m_ulNextSeq = 1;
  size_t m_uQueueRoom = PICTURE_QUEUE_SLOTS;
  bool m_bFetchedBefore = false;
  std::chrono::steady_clock::time_point m_oLastFetch;

  mutable std::mutex m_oMutex;  // guards the two fields below
  std::vector<tagJobResult> m_vecResults;
  std::string m_strWaitingFor;
  std::chrono::steady_clock::time_point m_oWaitStart;

  std::atomic<uint64_t> m_ullPictures{0};
  std::atomic<uint64_t> m_ullPackets{0};
  std::atomic<uint64_t> m_ullBytes{0};
  std::atomic<uint64_t> m_ullErrors{0};
  std::atomic<uint64_t> m_ullSettled{0};
  std::atomic<uint64_t> m_ullBegun{0};
  std::atomic<int64_t> m_llStartNs{0};
  std::atomic<int64_t> m_llEndNs{0};
};

#endif  // ZQ_TOOLS_ZQ_HOST_PORT_RUNNER_H_
