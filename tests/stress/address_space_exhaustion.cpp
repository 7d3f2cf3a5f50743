// Real address-space exhaustion in a 32-bit host process, without fault
// injection: ports are opened and every queue is filled with the largest
// pictures (0x1FFFFF bytes) until ZELT_malloc really fails. Then:
//   - sendDataPacket returns SRC_ERR_NO_MEMORY with its log line;
//   - openDestSource of a new port returns SRC_ERR_NO_MEMORY;
//   - with the small blocks used up too, createSourceFilter lets
//     std::bad_alloc through to the host, and no port is registered;
//   - nothing crashes, and every picture already queued comes out whole
//     and in order;
//   - once some ports are closed and deleted the others go on, and a new
//     port can be filled again.
//
// An i386 process on a 64-bit kernel has about 4 GiB of address space.
// Most of it is taken first by mmap(PROT_NONE) reservations, which cost no
// memory, so that the module runs out after a few hundred MiB of pictures:
//
//   address_space_exhaustion [--leave MIB]    default 256 MiB left free
//   address_space_exhaustion --leave all      no reservation: the whole
//                                             address space (touches ~4 GiB)
//
// Built for the 32-bit build only; ctest runs it as its own process so that
// no other test shares the starved address space. It prints one line per
// finding and "fully loaded ports: N", and exits 0 when every check held.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>
#include <string>
#include <vector>

#include "module_loader.h"
#include "zq_image_packet_head.h"
#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace {

constexpr uint32_t kLargest = PICTURE_BUF_SIZE - 1;
constexpr uint32_t kFirstPort = 100;
constexpr const char* kNoMemoryFormat = "[%s] %s Failed to malloc memory, system error is %ld";

int g_iFailures = 0;
#define CHECK(cond, ...)                                          \
  do {                                                            \
    if (!(cond)) {                                                \
      ++g_iFailures;                                              \
      fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                               \
      fputc('\n', stderr);                                        \
    }                                                             \
  } while (0)

// The log sink keeps no strings: it must not need memory while there is
// none. It counts the no-memory lines and keeps the text of the last one.
struct tagNoMemoryLines {
  int iCount;
  char acLast[256];
};
tagNoMemoryLines g_stNoMemory = {0, {0}};

void noMemorySink(const tagZqLogRecord& stRecord, void* /*pContext*/) {
  if (stRecord.ulErrorCode != SRC_ERR_NO_MEMORY || stRecord.strFormat != kNoMemoryFormat) return;
  ++g_stNoMemory.iCount;
  snprintf(g_stNoMemory.acLast, sizeof(g_stNoMemory.acLast), "%s", stRecord.strText.c_str());
}

// Address-space reservations without memory behind them.
class CReservations {
 public:
  // Takes every free range of 1 MiB or more, largest pieces first.
  void takeAll() {
    for (size_t uSize = size_t(1) << 30; uSize >= (size_t(1) << 20); uSize /= 2) {
      for (;;) {
        void* p = mmap(nullptr, uSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) break;
        m_vecRanges.push_back({p, uSize});
      }
    }
  }
  // Gives back uBytes (rounded up to pages), from the largest ranges first;
  // a range larger than what is still wanted gives back its start only.
  size_t giveBack(size_t uBytes) {
    size_t uGiven = 0;
    while (uGiven < uBytes && !m_vecRanges.empty()) {
      size_t uBest = 0;
      for (size_t i = 1; i < m_vecRanges.size(); ++i) {
        if (m_vecRanges[i].uSize > m_vecRanges[uBest].uSize) uBest = i;
      }
      tagRange& stRange = m_vecRanges[uBest];
      const size_t uWanted = (uBytes - uGiven + 4095) & ~size_t(4095);
      if (stRange.uSize > uWanted) {
        munmap(stRange.p, uWanted);
        stRange.p = static_cast<char*>(stRange.p) + uWanted;
        stRange.uSize -= uWanted;
        uGiven += uWanted;
      } else {
        munmap(stRange.p, stRange.uSize);
        uGiven += stRange.uSize;
        m_vecRanges.erase(m_vecRanges.begin() + static_cast<long>(uBest));
      }
    }
    return uGiven;
  }
  size_t bytes() const {
    size_t uSum = 0;
    for (const tagRange& stRange : m_vecRanges) uSum += stRange.uSize;
    return uSum;
  }
  ~CReservations() {
    for (const tagRange& stRange : m_vecRanges) munmap(stRange.p, stRange.uSize);
  }

 private:
  struct tagRange {
    void* p;
    size_t uSize;
  };
  std::vector<tagRange> m_vecRanges;
};

// Plain malloc blocks that use up what the heap has left, so that even the
// few hundred bytes of a new filter cannot be had.
class CHeapFiller {
 public:
  CHeapFiller() { m_vecBlocks.reserve(1 << 18); }
  void fill() {
    for (size_t uSize = size_t(1) << 20; uSize >= 16; uSize /= 4) {
      while (m_vecBlocks.size() < m_vecBlocks.capacity()) {
        void* p = malloc(uSize);
        if (p == nullptr) break;
        m_vecBlocks.push_back(p);
      }
    }
  }
  void release() {
    for (void* p : m_vecBlocks) free(p);
    m_vecBlocks.clear();
  }
  ~CHeapFiller() { release(); }

 private:
  std::vector<void*> m_vecBlocks;
};

// Picture j of a port: a fixed body whose first 8 bytes name port and index.
class CPictures {
 public:
  CPictures() : m_vecBody(kLargest) {
    for (uint32_t i = 0; i < kLargest; ++i) m_vecBody[i] = static_cast<char>(i * 31u + 7u);
  }
  const char* make(uint32_t ulPort, uint32_t ulIndex) {
    memcpy(&m_vecBody[0], &ulPort, 4);
    memcpy(&m_vecBody[4], &ulIndex, 4);
    return m_vecBody.data();
  }
  // Whether uLen bytes at uOffset of picture (port, index) equal pcBytes.
  bool matches(uint32_t ulPort, uint32_t ulIndex, size_t uOffset, const char* pcBytes,
               size_t uLen) {
    make(ulPort, ulIndex);
    return memcmp(m_vecBody.data() + uOffset, pcBytes, uLen) == 0;
  }

 private:
  std::vector<char> m_vecBody;
};

struct tagPort {
  uint32_t ulPort;
  CISourceFilter* pFilter;
  uint32_t ulQueued;    // pictures accepted since the last read-out
  uint32_t ulNextIndex;  // index of the next picture to push
  uint32_t ulNextSeq;    // sequence number of the next picture to come out
};

// Reads every queued picture of a port, checking each packet against the
// picture it belongs to, without keeping the pictures.
void readOut(tagPort& stPort, CPictures& oPictures) {
  char acBuffer[PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD];
  uint32_t ulFirstIndex = stPort.ulNextIndex - stPort.ulQueued;
  for (uint32_t ulDone = 0; ulDone < stPort.ulQueued; ++ulDone) {
    const uint32_t ulIndex = ulFirstIndex + ulDone;
    size_t uOffset = 0;
    uint32_t ulPackets = 0;
    uint32_t ulIdle = 0;
    while (uOffset < kLargest && ulIdle < 3) {
      CDataPacket stPacket{};
      stPacket.setBufferAddr(acBuffer);
      stPacket.setBufferLen(sizeof(acBuffer));
      const uint32_t ulResult = stPort.pFilter->readDataPacket(&stPacket);
      if (ulResult != SRC_OK) {
        CHECK(ulResult == SRC_ERR_NO_PACKET, "port %u: read returned %u", stPort.ulPort, ulResult);
        ++ulIdle;
        continue;
      }
      ulIdle = 0;
      tagImagePacketHead stHead;
      memcpy(&stHead, acBuffer, sizeof(stHead));
      const size_t uPayload = stHead.payloadLen();
      const bool bHeadOk = stHead.pictureSeq() == stPort.ulNextSeq &&
                           stHead.packetIndex() == ulPackets &&
                           stHead.isFirstPacket() == (ulPackets == 0) &&
                           uOffset + uPayload <= kLargest &&
                           stHead.isLastPacket() == (uOffset + uPayload == kLargest) &&
                           stPacket.getBufferLen() == PACKET_HEAD_LEN + uPayload;
      if (!bHeadOk ||
          !oPictures.matches(stPort.ulPort, ulIndex, uOffset, acBuffer + PACKET_HEAD_LEN,
                             uPayload)) {
        CHECK(false, "port %u picture %u packet %u: wrong header or bytes", stPort.ulPort,
              ulIndex, ulPackets);
        return;
      }
      uOffset += uPayload;
      ++ulPackets;
    }
    CHECK(uOffset == kLargest && ulPackets == 1037, "port %u picture %u: %u packets, %zu bytes",
          stPort.ulPort, ulIndex, ulPackets, uOffset);
    ++stPort.ulNextSeq;
  }
  stPort.ulQueued = 0;
}

// Pushes until the queue is full or memory runs out; the result of the
// last push.
uint32_t fillQueue(tagPort& stPort, CPictures& oPictures) {
  while (stPort.ulQueued < PICTURE_QUEUE_SLOTS) {
    const uint32_t ulResult = stPort.pFilter->sendDataPacket(
        oPictures.make(stPort.ulPort, stPort.ulNextIndex), kLargest, 0);
    if (ulResult != SRC_OK) return ulResult;
    ++stPort.ulQueued;
    ++stPort.ulNextIndex;
  }
  return SRC_OK;
}

}  // namespace

int main(int iArgc, char** ppArgv) {
  static_assert(sizeof(void*) == 4, "the exhaustion run is for a 32-bit process");
  long lLeaveMib = 256;
  if (iArgc == 3 && strcmp(ppArgv[1], "--leave") == 0) {
    lLeaveMib = strcmp(ppArgv[2], "all") == 0 ? -1 : atol(ppArgv[2]);
  } else if (iArgc != 1) {
    fprintf(stderr, "usage: %s [--leave MIB|all]\n", ppArgv[0]);
    return 2;
  }

  zqtest::CModule& oModule = zqtest::module();
  zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);  // the sink sees what matters
  zqPlatformSetLogSink(noMemorySink, nullptr);
  CPictures oPictures;
  std::vector<tagPort> vecPorts;
  vecPorts.reserve(256);  // no growth while memory is short
  CHeapFiller oFiller;

  CReservations oReserved;
  if (lLeaveMib >= 0) {
    oReserved.takeAll();
    const size_t uGiven = oReserved.giveBack(static_cast<size_t>(lLeaveMib) << 20);
    printf("reserved %zu MiB of address space, left %zu MiB free\n", oReserved.bytes() >> 20,
           uGiven >> 20);
  }

  // Ports with full queues until a push fails.
  uint32_t ulPushResult = SRC_OK;
  while (ulPushResult == SRC_OK && vecPorts.size() < vecPorts.capacity()) {
    const uint32_t ulPort = kFirstPort + static_cast<uint32_t>(vecPorts.size());
    CISourceFilter* pFilter = oModule.createSourceFilter(ulPort, "exhaustion");
    CHECK(pFilter != nullptr, "port %u: no filter", ulPort);
    if (pFilter == nullptr) return 1;
    const uint32_t ulOpen = pFilter->openDestSource();
    if (ulOpen != SRC_OK) {
      // Out of memory exactly between two ports: the open reports it.
      CHECK(ulOpen == SRC_ERR_NO_MEMORY, "port %u: open returned %u", ulPort, ulOpen);
      oModule.deleteSourceFilter(ulPort);
      break;
    }
    vecPorts.push_back({ulPort, pFilter, 0, 0, 1});
    ulPushResult = fillQueue(vecPorts.back(), oPictures);
  }
  size_t uFull = 0;
  for (const tagPort& stPort : vecPorts) uFull += stPort.ulQueued == PICTURE_QUEUE_SLOTS;
  printf("fully loaded ports: %zu (a push failed on port %zu with %u pictures queued there)\n",
         uFull, vecPorts.size(), vecPorts.empty() ? 0u : vecPorts.back().ulQueued);
  CHECK(ulPushResult == SRC_ERR_NO_MEMORY || vecPorts.size() < vecPorts.capacity(),
        "push returned %u", ulPushResult);
  CHECK(uFull >= 1, "not one port was fully loaded");
  const int iPushLines = g_stNoMemory.iCount;
  CHECK(iPushLines >= 1, "no \"Failed to malloc memory\" line");
  CHECK(strstr(g_stNoMemory.acLast, "[CImageSource::") != nullptr &&
            strstr(g_stNoMemory.acLast, "system error is 12") != nullptr,
        "line: %s", g_stNoMemory.acLast);
  printf("last no-memory line: %s\n", g_stNoMemory.acLast);

  // A new port: the filter is small enough, its 2 MiB picture buffer is not.
  const uint32_t ulLatePort = 90;
  CISourceFilter* pLate = oModule.createSourceFilter(ulLatePort, "late");
  CHECK(pLate != nullptr, "no late filter");
  if (pLate != nullptr) {
    const uint32_t ulOpen = pLate->openDestSource();
    CHECK(ulOpen == SRC_ERR_NO_MEMORY, "late open returned %u", ulOpen);
    CHECK(g_stNoMemory.iCount == iPushLines + 1 &&
              strstr(g_stNoMemory.acLast, "[CImageSource::openDestSource] [PortID: 90]") != nullptr,
          "line: %s", g_stNoMemory.acLast);
    CHECK(oModule.deleteSourceFilter(ulLatePort) == SRC_OK, "late delete");
  }

  // With the heap used up as well, creating a filter throws to the host.
  oFiller.fill();
  bool bThrown = false;
  try {
    oModule.createSourceFilter(91, "none");
  } catch (const std::bad_alloc&) {
    bThrown = true;
  }
  oFiller.release();
  CHECK(bThrown, "createSourceFilter did not throw std::bad_alloc");
  CHECK(oModule.getMediaOperateInstance(91) == nullptr, "a failed create left port 91 registered");

  // Every queued picture comes out whole and in order, the partly filled
  // port's too.
  for (tagPort& stPort : vecPorts) readOut(stPort, oPictures);

  // Close and delete the first half; the rest go on, and what was freed
  // carries a new fully loaded port.
  const size_t uClosed = vecPorts.size() / 2;
  for (size_t i = 0; i < uClosed; ++i) {
    vecPorts[i].pFilter->closeDestSource();
    CHECK(oModule.deleteSourceFilter(vecPorts[i].ulPort) == SRC_OK, "delete");
  }
  vecPorts.erase(vecPorts.begin(), vecPorts.begin() + static_cast<long>(uClosed));
  CISourceFilter* pNew = oModule.createSourceFilter(92, "after");
  CHECK(pNew != nullptr && pNew->openDestSource() == SRC_OK, "the new port does not open");
  if (pNew != nullptr) vecPorts.push_back({92, pNew, 0, 0, 1});
  for (tagPort& stPort : vecPorts) {
    const uint32_t ulResult = fillQueue(stPort, oPictures);
    CHECK(ulResult == SRC_OK, "port %u: push after the close returned %u", stPort.ulPort,
          ulResult);
    readOut(stPort, oPictures);
  }

  for (const tagPort& stPort : vecPorts) oModule.deleteSourceFilter(stPort.ulPort);
  zqPlatformSetLogSink(nullptr, nullptr);
  printf("%s\n", g_iFailures == 0 ? "address space exhaustion: every check held"
                                  : "address space exhaustion: FAILED");
  return g_iFailures == 0 ? 0 : 1;
}
