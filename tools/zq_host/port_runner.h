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
#include <memory>
#include <string>
#include <vector>

#include "packet_assembler.h"
#include "zq_source_filter.h"

class CConsole;
class CHostModule;
class CModuleEvents;

struct tagPortJob {
  enum class Kind { kPush, kFetch };
  Kind enKind = Kind::kPush;
  std::string strLabel;  // what zq-host prints: the file, or the masked URL
  std::string strUrl;    // kFetch: given to setLocalAddr unchanged
  // kPush: the picture; kFetch: the bytes the server is known to send, or
  // null when only the stream rules can be checked.
  std::shared_ptr<const std::string> pBytes;
  std::string strOutName;  // file name in the output folder; empty: not written
};

struct tagPortOptions {
  uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;  // readDataPacket buffer
  std::string strOutDir;                                       // empty: write nothing
  bool bDump = false;                                          // print every header
  bool bQuiet = false;  // no line per matched picture (errors are always shown)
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
  double seconds() const;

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
  void fail(const std::string& strText);
  void failJob(size_t uJob, const std::string& strWhy);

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

  std::atomic<uint64_t> m_ullPictures{0};
  std::atomic<uint64_t> m_ullPackets{0};
  std::atomic<uint64_t> m_ullBytes{0};
  std::atomic<uint64_t> m_ullErrors{0};
  std::atomic<uint64_t> m_ullSettled{0};
  std::atomic<int64_t> m_llStartNs{0};
  std::atomic<int64_t> m_llEndNs{0};
};

#endif  // ZQ_TOOLS_ZQ_HOST_PORT_RUNNER_H_
