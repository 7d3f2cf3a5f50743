// A camera fleet in one process, as a host runs one: N ports, each on its
// own thread, each naming its camera's URL once a period with
// setLocalAddr and reading the picture's packets, from a local nginx that
// this program starts (bench/nginx_server.h). Beside it, in the same run,
// the floor: the same threads, pacing and packet checks, each thread with
// its own reused plain libcurl handle whose picture it cuts into 2024-byte
// slices behind a 20-byte header itself. The sides take turns, a
// repetition each.
//
//   bench_fleet [--ports=N] [--seconds=S] [--repetitions=R] [--period-ms=P]
//               [--stack-kib=K] [--picture-bytes=B] [--side=both|module|floor]
//               [--json=FILE] [--module=PATH] [--smoke]
//
// Defaults: 256 ports, 25 s a side, 3 repetitions, 1000 ms, 512 KiB thread
// stacks (0: the system's default), pictures of about 200 KB. --smoke: 4
// ports, 2 s, one repetition. Every packet's header and every byte is
// checked. Per side and repetition: pictures requested, delivered, failed
// and wrong, CPU per delivered picture (and its parts: naming the URL,
// the fetching call, cutting), latency from naming the URL to the last
// packet (median, p99, worst), resident set and address space per port
// (all ports open, beside the process with the threads running but no
// port open: thread stacks are the host's and not counted), and nginx's
// accepted connections and requests. --module loads the module at PATH
// instead of the build's, to set an earlier build beside this one. The program ends with an error only
// when a picture came out wrong or a side could not run at all.
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "module_loader.h"
#include "nginx_server.h"
#include "zelt_platform.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t CAPACITY = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
constexpr uint32_t PICTURES = 16;  // distinct pictures; port i gets i % 16
// How long a side waits for its threads to open their ports, and each
// picture's fetch, at most (the module's own bounds end a fetch sooner).
constexpr auto SETUP_BOUND = std::chrono::seconds(120);
constexpr long FLOOR_TIMEOUT_MS = 20000;

struct tagOptions {
  uint32_t ulPorts = 256;
  double dSeconds = 25;
  uint32_t ulRepetitions = 3;
  uint32_t ulPeriodMs = 1000;
  uint32_t ulStackKib = 512;
  uint32_t ulPictureBytes = 200 * 1024;
  std::string strSide = "both";
  std::string strJson;
  std::string strModule;  // "" for the build's own
};

tagOptions g_stOptions;

// The module under test, loaded once and kept, as a host keeps it.
zqtest::CModule& module() { return zqbench::moduleAt(g_stOptions.strModule); }

bool parseOptions(int argc, char** argv) {
  tagOptions& o = g_stOptions;
  bool bSmoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    const size_t uEq = strArg.find('=');
    const std::string strName = strArg.substr(0, uEq);
    const std::string strValue = uEq == std::string::npos ? "" : strArg.substr(uEq + 1);
    if (strName == "--smoke") {
      bSmoke = true;
    } else if (strName == "--ports") {
      o.ulPorts = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--seconds") {
      o.dSeconds = std::stod(strValue);
    } else if (strName == "--repetitions") {
      o.ulRepetitions = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--period-ms") {
      o.ulPeriodMs = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--stack-kib") {
      o.ulStackKib = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--picture-bytes") {
      o.ulPictureBytes = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--side" && (strValue == "both" || strValue == "module" ||
                                       strValue == "floor")) {
      o.strSide = strValue;
    } else if (strName == "--module") {
      o.strModule = strValue;
    } else if (strName == "--json") {
      o.strJson = strValue;
    } else {
      fprintf(stderr, "bench_fleet: unknown argument %s\n", strArg.c_str());
      return false;
    }
  }
  if (bSmoke) {
    o.ulPorts = std::min<uint32_t>(o.ulPorts, 4);
    o.dSeconds = std::min(o.dSeconds, 2.0);
    o.ulRepetitions = 1;
  }
  return o.ulPorts > 0 && o.ulRepetitions > 0 && o.ulPeriodMs > 0 && o.dSeconds > 0 &&
         o.ulPictureBytes > 0 && o.ulPictureBytes < PICTURE_BUF_SIZE;
}

// JPEG-sized pictures of about the size asked for.
std::vector<std::string> makePictures() {
  std::vector<std::string> vecPictures;
  for (uint32_t k = 0; k < PICTURES; ++k) {
    vecPictures.push_back(zqbench::cameraPicture(g_stOptions.ulPictureBytes, k));
  }
  return vecPictures;
}

// What a thread saw; summed over the side's threads.
struct tagCycleCounts {
  uint64_t ullRequested = 0;
  uint64_t ullDelivered = 0;
  uint64_t ullFailed = 0;  // no picture came
  uint64_t ullWrong = 0;   // a picture came with a bad header or byte
  uint64_t ullNameNs = 0;  // CPU of naming the URL
  uint64_t ullFetchNs = 0; // CPU of the call that fetched
  uint64_t ullCutNs = 0;   // CPU of cutting and checking the packets
};

// Checks one packet against the picture it is cut from; false on any
// difference. ulIndex counts the picture's packets from 0.
bool packetIsRight(const char* pcPacket, uint32_t ulLength, const std::string& strPicture,
                   uint32_t ulOffset, uint32_t ulIndex, uint32_t ulSeq) {
  if (ulLength <= PACKET_HEAD_LEN) return false;
  tagImagePacketHead stHead;
  memcpy(&stHead, pcPacket, sizeof(stHead));
  const uint32_t ulPayload = ulLength - PACKET_HEAD_LEN;
  const uint32_t ulLeft = static_cast<uint32_t>(strPicture.size()) - ulOffset;
  const bool bLast = ulPayload == ulLeft;
  static const uint8_t s_aucZero[8] = {};
  return ulPayload <= ulLeft && ulPayload <= MAX_PACKET_PAYLOAD &&
         (bLast || ulPayload == MAX_PACKET_PAYLOAD) &&
         memcmp(stHead.aucReserved, s_aucZero, sizeof(s_aucZero)) == 0 &&
         stHead.ucFlags == ((ulIndex == 0 ? PACKET_FIRST_MASK : 0) | (bLast ? PACKET_LAST_MASK : 0)) &&
         stHead.ucCode == PACKET_CODE_IMAGE && stHead.ucReserved5 == 0 &&
         stHead.ucHeadCode == PACKET_HEAD_CODE && stHead.payloadLen() == ulPayload &&
         stHead.packetIndex() == static_cast<uint16_t>(ulIndex) &&
         (ulSeq == 0 || stHead.pictureSeq() == ulSeq) &&
         memcmp(pcPacket + PACKET_HEAD_LEN, strPicture.data() + ulOffset, ulPayload) == 0;
}

// One side's per-port work: opened in its thread, then one picture a cycle.
class CPortWork {
 public:
  virtual ~CPortWork() = default;
  // False when the port could not be opened.
  virtual bool open() = 0;
  // One cycle; adds what it did to the counts.
  virtual void cycle(tagCycleCounts* pstCounts) = 0;
};

class CModulePort : public CPortWork {
 public:
  CModulePort(uint32_t ulPortID, std::string strUrl, const std::string& strPicture)
      : m_ulPortID(ulPortID), m_strUrl(std::move(strUrl)), m_strPicture(strPicture),
        m_oReader(CAPACITY) {}
  ~CModulePort() override {
    if (m_pFilter != nullptr) module().deleteSourceFilter(m_ulPortID);
  }

  bool open() override {
    // Out of address space the module's createSourceFilter lets
    // std::bad_alloc through (docs/32-bit.md); the fleet counts the port
    // as not opened and goes on.
    try {
      m_pFilter = module().createSourceFilter(m_ulPortID, "fleet");
    } catch (const std::bad_alloc&) {
      fprintf(stderr, "bench_fleet: createSourceFilter(%u) threw std::bad_alloc\n", m_ulPortID);
      return false;
    }
    return zqbench::openForUrls(m_pFilter, m_oReader);
  }

  void cycle(tagCycleCounts* pstCounts) override {
    ++pstCounts->ullRequested;
    const uint64_t ullStart = zqbench::threadCpuNs();
    m_pFilter->setLocalAddr(m_strUrl, 0);
    const uint64_t ullNamed = zqbench::threadCpuNs();
    const uint32_t ulLoad = m_oReader.read(m_pFilter);
    const uint64_t ullFetched = zqbench::threadCpuNs();
    pstCounts->ullNameNs += ullNamed - ullStart;
    pstCounts->ullFetchNs += ullFetched - ullNamed;
    if (ulLoad != SRC_ERR_NO_PACKET) {
      ++pstCounts->ullWrong;
      return;
    }
    uint32_t ulOffset = 0;
    uint32_t ulSeq = 0;
    for (uint32_t ulIndex = 0;; ++ulIndex) {
      const uint32_t ulResult = m_oReader.read(m_pFilter);
      if (ulResult != SRC_OK) {
        // Nothing at all: the fetch failed (the filter logged why).
        if (ulIndex == 0) ++pstCounts->ullFailed; else ++pstCounts->ullWrong;
        break;
      }
      const char* pcPacket = m_oReader.buffer();
      if (ulIndex == 0) {
        tagImagePacketHead stHead;
        memcpy(&stHead, pcPacket, sizeof(stHead));
        ulSeq = stHead.pictureSeq();
        if (m_ulLastSeq != 0 && ulSeq != m_ulLastSeq + 1) {
          ++pstCounts->ullWrong;
          break;
        }
      }
      const uint32_t ulLength = m_oReader.packetLength();
      if (!packetIsRight(pcPacket, ulLength, m_strPicture, ulOffset, ulIndex, ulSeq)) {
        ++pstCounts->ullWrong;
        break;
      }
      ulOffset += ulLength - PACKET_HEAD_LEN;
      if (m_oReader.lastPacket()) {
        ++pstCounts->ullDelivered;
        m_ulLastSeq = ulSeq;
        break;
      }
    }
    pstCounts->ullCutNs += zqbench::threadCpuNs() - ullFetched;
  }

 private:
  uint32_t m_ulPortID;
  std::string m_strUrl;
  const std::string& m_strPicture;
  CISourceFilter* m_pFilter = nullptr;
  zqbench::CHostReader m_oReader;
  uint32_t m_ulLastSeq = 0;
};

size_t appendToBuffer(char* pcData, size_t uSize, size_t uCount, void* pUser) {
  std::vector<char>* pvecBody = static_cast<std::vector<char>*>(pUser);
  pvecBody->insert(pvecBody->end(), pcData, pcData + uSize * uCount);
  return uSize * uCount;
}

// The floor: a plain reused libcurl handle, the picture cut into slices
// behind a header as the filter cuts it, checked the same way.
class CFloorPort : public CPortWork {
 public:
  CFloorPort(std::string strUrl, const std::string& strPicture)
      : m_strUrl(std::move(strUrl)), m_strPicture(strPicture),
        m_oPacket(zqbench::allocBlock(4096)) {}
  ~CFloorPort() override {
    if (m_pCurl != nullptr) curl_easy_cleanup(m_pCurl);
  }

  bool open() override {
    m_pCurl = curl_easy_init();
    if (m_pCurl == nullptr) return false;
    m_vecBody.reserve(m_strPicture.size());
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, appendToBuffer);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &m_vecBody);
    curl_easy_setopt(m_pCurl, CURLOPT_PROXY, "");
    curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT_MS, FLOOR_TIMEOUT_MS);
    return true;
  }

  void cycle(tagCycleCounts* pstCounts) override {
    ++pstCounts->ullRequested;
    const uint64_t ullStart = zqbench::threadCpuNs();
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strUrl.c_str());
    const uint64_t ullNamed = zqbench::threadCpuNs();
    m_vecBody.clear();
    long lStatus = 0;
    const bool bFetched = curl_easy_perform(m_pCurl) == CURLE_OK &&
                          curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &lStatus) == CURLE_OK &&
                          lStatus >= 200 && lStatus <= 299;
    const uint64_t ullFetched = zqbench::threadCpuNs();
    pstCounts->ullNameNs += ullNamed - ullStart;
    pstCounts->ullFetchNs += ullFetched - ullNamed;
    if (!bFetched) {
      ++pstCounts->ullFailed;
      return;
    }
    ++m_ulSeq;
    const uint32_t ulSize = static_cast<uint32_t>(m_vecBody.size());
    char* pcPacket = m_oPacket.get();
    bool bRight = ulSize > 0;
    for (uint32_t ulOffset = 0, ulIndex = 0; bRight && ulOffset < ulSize; ++ulIndex) {
      const uint32_t ulPayload = std::min(ulSize - ulOffset, MAX_PACKET_PAYLOAD);
      tagImagePacketHead stHead{};
      stHead.setFirstPacket(ulIndex == 0);
      stHead.setLastPacket(ulOffset + ulPayload == ulSize);
      stHead.setPacketCode(PACKET_CODE_IMAGE);
      stHead.ucHeadCode = PACKET_HEAD_CODE;
      stHead.setPacketIndex(static_cast<uint16_t>(ulIndex));
      stHead.setPayloadLen(static_cast<uint16_t>(ulPayload));
      stHead.setPictureSeq(m_ulSeq);
      // Through the host's copy, as the module copies its packets.
      ZELT_memcpy(pcPacket, &stHead, PACKET_HEAD_LEN);
      ZELT_memcpy(pcPacket + PACKET_HEAD_LEN, m_vecBody.data() + ulOffset, ulPayload);
      bRight = packetIsRight(pcPacket, PACKET_HEAD_LEN + ulPayload, m_strPicture, ulOffset,
                             ulIndex, m_ulSeq);
      ulOffset += ulPayload;
    }
    bRight = bRight && ulSize == m_strPicture.size();
    ++(bRight ? pstCounts->ullDelivered : pstCounts->ullWrong);
    pstCounts->ullCutNs += zqbench::threadCpuNs() - ullFetched;
  }

 private:
  std::string m_strUrl;
  const std::string& m_strPicture;
  CURL* m_pCurl = nullptr;
  std::vector<char> m_vecBody;
  zqbench::CBlock m_oPacket;
  uint32_t m_ulSeq = 0;
};

// What /proc/self/statm says: bytes of address space and resident set.
struct tagMemory {
  uint64_t ullSpace = 0;
  uint64_t ullResident = 0;
};

tagMemory memoryNow() {
  tagMemory stMemory;
  FILE* pFile = fopen("/proc/self/statm", "r");
  if (pFile == nullptr) return stMemory;
  unsigned long ulSize = 0, ulResident = 0;
  if (fscanf(pFile, "%lu %lu", &ulSize, &ulResident) == 2) {
    const uint64_t ullPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    stMemory.ullSpace = ulSize * ullPage;
    stMemory.ullResident = ulResident * ullPage;
  }
  fclose(pFile);
  return stMemory;
}

// One side's repetition, the figures of the summary.
struct tagSideResult {
  std::string strSide;
  uint32_t ulOpened = 0;
  tagCycleCounts stCounts;
  double dCpuUsPerPicture = 0, dNameUs = 0, dFetchUs = 0, dCutUs = 0;
  double dLatencyMedianMs = 0, dLatencyP99Ms = 0, dLatencyWorstMs = 0;
  double dResidentPerPortKib = 0, dSpacePerPortKib = 0;
  tagMemory stBefore, stAfter;
  zqbench::tagNginxCounters stNginxBefore, stNginxAfter;
};

// The side's threads meet here: all open, then all start; all done, then
// all close (after the memory was read).
class CGate {
 public:
  void arrive() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    ++m_ulArrived;
    m_oChanged.notify_all();
  }
  // False when not all came within the bound.
  bool waitForAll(uint32_t ulCount, std::chrono::seconds oBound) {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    return m_oChanged.wait_for(oLock, oBound, [&] { return m_ulArrived >= ulCount; });
  }
  void open() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bOpen = true;
    m_oChanged.notify_all();
  }
  // Bounded like every wait: the main thread opens the gate well before.
  void waitOpen() {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    if (!m_oChanged.wait_for(oLock, SETUP_BOUND * 2, [&] { return m_bOpen; })) {
      zqbench::fail("the fleet's main thread did not open a gate");
    }
  }

 private:
  std::mutex m_oMutex;
  std::condition_variable m_oChanged;
  uint32_t m_ulArrived = 0;
  bool m_bOpen = false;
};

struct tagThreadArgs {
  CPortWork* pWork = nullptr;
  uint32_t ulPortIndex = 0;
  CGate* pRunning = nullptr;
  CGate* pOpen = nullptr;
  CGate* pOpened = nullptr;
  CGate* pStart = nullptr;
  CGate* pDone = nullptr;
  CGate* pClose = nullptr;
  Clock::time_point* pStartAt = nullptr;
  bool bOpened = false;
  tagCycleCounts stCounts;
  std::vector<uint32_t> vecLatencyUs;
};

void* portThread(void* pArg) {
  tagThreadArgs* pstArgs = static_cast<tagThreadArgs*>(pArg);
  pstArgs->pRunning->arrive();
  pstArgs->pOpen->waitOpen();
  pstArgs->bOpened = pstArgs->pWork->open();
  pstArgs->pOpened->arrive();
  pstArgs->pStart->waitOpen();
  if (pstArgs->bOpened) {
    const auto oPeriod = std::chrono::milliseconds(g_stOptions.ulPeriodMs);
    // The ports' cycles are spread over the period, as cameras' clocks are.
    const Clock::time_point oFirst =
        *pstArgs->pStartAt + oPeriod * pstArgs->ulPortIndex / g_stOptions.ulPorts;
    const Clock::time_point oEnd =
        *pstArgs->pStartAt + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(g_stOptions.dSeconds));
    pstArgs->vecLatencyUs.reserve(static_cast<size_t>(g_stOptions.dSeconds * 1000 /
                                                      g_stOptions.ulPeriodMs) + 4);
    for (Clock::time_point oAt = oFirst; oAt < oEnd; oAt += oPeriod) {
      std::this_thread::sleep_until(oAt);
      const Clock::time_point oBegin = Clock::now();
      pstArgs->pWork->cycle(&pstArgs->stCounts);
      const auto oTook = Clock::now() - oBegin;
      pstArgs->vecLatencyUs.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(oTook).count()));
      // A cycle that overran its period starts the next one at once.
      if (Clock::now() > oAt + oPeriod) oAt = Clock::now() - oPeriod;
    }
  }
  pstArgs->pDone->arrive();
  pstArgs->pClose->waitOpen();
  delete pstArgs->pWork;
  pstArgs->pWork = nullptr;
  return nullptr;
}

double percentile(std::vector<uint32_t>* pvecValues, double dShare) {
  if (pvecValues->empty()) return 0;
  const size_t uAt = std::min(pvecValues->size() - 1,
                              static_cast<size_t>(dShare * (pvecValues->size() - 1) + 0.5));
  std::nth_element(pvecValues->begin(), pvecValues->begin() + uAt, pvecValues->end());
  return (*pvecValues)[uAt];
}

tagSideResult runSide(const std::string& strSide, const std::vector<std::string>& vecPictures,
                      const zqbench::CNginxServer& oNginx, uint32_t ulRepetition) {
  const uint32_t ulPorts = g_stOptions.ulPorts;
  tagSideResult stResult;
  stResult.strSide = strSide;
  CGate oRunning, oOpen, oOpened, oStart, oDone, oClose;
  Clock::time_point oStartAt;
  std::vector<tagThreadArgs> vecArgs(ulPorts);
  std::vector<pthread_t> vecThreads;
  vecThreads.reserve(ulPorts);
  pthread_attr_t stAttr;
  pthread_attr_init(&stAttr);
  if (g_stOptions.ulStackKib != 0) {
    pthread_attr_setstacksize(&stAttr, static_cast<size_t>(g_stOptions.ulStackKib) * 1024);
  }
  uint32_t ulStarted = 0;
  for (uint32_t i = 0; i < ulPorts; ++i) {
    // Each port its own camera and URL; ports get new identifiers each
    // repetition, as a host that opens ports anew.
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(oNginx.port()) + "/cams/" +
                               std::to_string(i) + ".jpg?channel=1&user=admin&password=secret";
    const std::string& strPicture = vecPictures[i % vecPictures.size()];
    tagThreadArgs& stArgs = vecArgs[i];
    if (strSide == "module") {
      stArgs.pWork = new CModulePort(100000 * (ulRepetition + 1) + i, strUrl, strPicture);
    } else {
      stArgs.pWork = new CFloorPort(strUrl, strPicture);
    }
    stArgs.ulPortIndex = i;
    stArgs.pRunning = &oRunning;
    stArgs.pOpen = &oOpen;
    stArgs.pOpened = &oOpened;
    stArgs.pStart = &oStart;
    stArgs.pDone = &oDone;
    stArgs.pClose = &oClose;
    stArgs.pStartAt = &oStartAt;
    pthread_t iThread;
    if (pthread_create(&iThread, &stAttr, portThread, &stArgs) != 0) {
      fprintf(stderr, "bench_fleet: %s: thread %u of %u could not be started\n", strSide.c_str(),
              i + 1, ulPorts);
      delete stArgs.pWork;
      stArgs.pWork = nullptr;
      break;
    }
    vecThreads.push_back(iThread);
    ++ulStarted;
  }
  pthread_attr_destroy(&stAttr);
  // The threads and their stacks are the host's: the figures per port
  // start from here.
  if (!oRunning.waitForAll(ulStarted, SETUP_BOUND)) zqbench::fail(strSide + ": threads did not run");
  stResult.stBefore = memoryNow();
  oOpen.open();
  if (!oOpened.waitForAll(ulStarted, SETUP_BOUND)) zqbench::fail(strSide + ": ports did not open");
  for (uint32_t i = 0; i < ulStarted; ++i) stResult.ulOpened += vecArgs[i].bOpened ? 1 : 0;
  stResult.stNginxBefore = oNginx.counters();
  oStartAt = Clock::now() + std::chrono::milliseconds(100);
  oStart.open();
  const auto oBound = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::duration<double>(g_stOptions.dSeconds)) +
                      SETUP_BOUND;
  if (!oDone.waitForAll(ulStarted, oBound)) zqbench::fail(strSide + ": ports did not finish");
  stResult.stAfter = memoryNow();
  stResult.stNginxAfter = oNginx.counters();
  oClose.open();
  for (pthread_t iThread : vecThreads) pthread_join(iThread, nullptr);

  std::vector<uint32_t> vecLatency;
  for (uint32_t i = 0; i < ulStarted; ++i) {
    const tagCycleCounts& c = vecArgs[i].stCounts;
    tagCycleCounts& t = stResult.stCounts;
    t.ullRequested += c.ullRequested;
    t.ullDelivered += c.ullDelivered;
    t.ullFailed += c.ullFailed;
    t.ullWrong += c.ullWrong;
    t.ullNameNs += c.ullNameNs;
    t.ullFetchNs += c.ullFetchNs;
    t.ullCutNs += c.ullCutNs;
    vecLatency.insert(vecLatency.end(), vecArgs[i].vecLatencyUs.begin(),
                      vecArgs[i].vecLatencyUs.end());
  }
  const tagCycleCounts& t = stResult.stCounts;
  const double dPictures = std::max<double>(1, static_cast<double>(t.ullDelivered));
  const double dRequests = std::max<double>(1, static_cast<double>(t.ullRequested));
  stResult.dCpuUsPerPicture = (t.ullNameNs + t.ullFetchNs + t.ullCutNs) / 1e3 / dPictures;
  stResult.dNameUs = t.ullNameNs / 1e3 / dRequests;
  stResult.dFetchUs = t.ullFetchNs / 1e3 / dRequests;
  stResult.dCutUs = t.ullCutNs / 1e3 / dPictures;
  stResult.dLatencyMedianMs = percentile(&vecLatency, 0.5) / 1e3;
  stResult.dLatencyP99Ms = percentile(&vecLatency, 0.99) / 1e3;
  stResult.dLatencyWorstMs = percentile(&vecLatency, 1.0) / 1e3;
  const double dPorts = std::max<double>(1, ulStarted);
  stResult.dResidentPerPortKib =
      (static_cast<double>(stResult.stAfter.ullResident) - stResult.stBefore.ullResident) / 1024 / dPorts;
  stResult.dSpacePerPortKib =
      (static_cast<double>(stResult.stAfter.ullSpace) - stResult.stBefore.ullSpace) / 1024 / dPorts;
  return stResult;
}

uint64_t delta(const zqbench::tagNginxCounters& a, const zqbench::tagNginxCounters& b,
               uint64_t zqbench::tagNginxCounters::*pField) {
  return a.bKnown && b.bKnown ? b.*pField - a.*pField : 0;
}

void printResult(FILE* pOut, const tagSideResult& r, uint32_t ulRepetition, bool bJson) {
  const tagCycleCounts& c = r.stCounts;
  const bool bKnown = r.stNginxBefore.bKnown && r.stNginxAfter.bKnown;
  // The status page's own connection and request count too: less them.
  const long long llConnections =
      bKnown ? static_cast<long long>(delta(r.stNginxBefore, r.stNginxAfter,
                                            &zqbench::tagNginxCounters::ullAccepted)) - 1 : -1;
  const long long llRequests =
      bKnown ? static_cast<long long>(delta(r.stNginxBefore, r.stNginxAfter,
                                            &zqbench::tagNginxCounters::ullRequests)) - 1 : -1;
  if (bJson) {
    fprintf(pOut,
            "    {\"side\": \"%s\", \"repetition\": %u, \"ports\": %u, \"opened\": %u, "
            "\"requested\": %llu, \"delivered\": %llu, \"failed\": %llu, \"wrong\": %llu, "
            "\"cpu_us_per_picture\": %.2f, \"name_us\": %.2f, \"fetch_us\": %.2f, \"cut_us\": %.2f, "
            "\"latency_median_ms\": %.3f, \"latency_p99_ms\": %.3f, \"latency_worst_ms\": %.3f, "
            "\"rss_kib_per_port\": %.1f, \"space_kib_per_port\": %.1f, "
            "\"space_mib_total\": %.1f, \"connections\": %lld, \"requests\": %lld}",
            r.strSide.c_str(), ulRepetition, g_stOptions.ulPorts, r.ulOpened,
            static_cast<unsigned long long>(c.ullRequested),
            static_cast<unsigned long long>(c.ullDelivered),
            static_cast<unsigned long long>(c.ullFailed),
            static_cast<unsigned long long>(c.ullWrong), r.dCpuUsPerPicture, r.dNameUs,
            r.dFetchUs, r.dCutUs, r.dLatencyMedianMs, r.dLatencyP99Ms, r.dLatencyWorstMs,
            r.dResidentPerPortKib, r.dSpacePerPortKib, r.stAfter.ullSpace / 1048576.0,
            llConnections, llRequests);
    return;
  }
  fprintf(pOut,
          "%-6s rep %u: opened %u/%u, requested %llu, delivered %llu, failed %llu, wrong %llu; "
          "CPU %.1f us/picture (name %.1f, fetch %.1f, cut %.1f); latency median %.2f ms, "
          "p99 %.2f ms, worst %.2f ms; per port RSS %.0f KiB, space %.0f KiB (%.0f MiB in all); "
          "connections %lld, requests %lld\n",
          r.strSide.c_str(), ulRepetition, r.ulOpened, g_stOptions.ulPorts,
          static_cast<unsigned long long>(c.ullRequested),
          static_cast<unsigned long long>(c.ullDelivered),
          static_cast<unsigned long long>(c.ullFailed), static_cast<unsigned long long>(c.ullWrong),
          r.dCpuUsPerPicture, r.dNameUs, r.dFetchUs, r.dCutUs, r.dLatencyMedianMs,
          r.dLatencyP99Ms, r.dLatencyWorstMs, r.dResidentPerPortKib, r.dSpacePerPortKib,
          r.stAfter.ullSpace / 1048576.0, llConnections, llRequests);
  fflush(pOut);
}

// glibc gives threads arenas of their own, 64 MiB of address space each
// (on 64-bit), up to eight per core, kept once made: threads that allocate
// once, before any side runs, so that the first side does not pay for the
// process's arenas alone.
// They all hold their blocks until all have one: a thread that ended
// would hand its arena to the next.
void warmArenas(uint32_t ulThreads) {
  CGate oAllocated, oRelease;
  std::vector<std::thread> vecThreads;
  for (uint32_t i = 0; i < ulThreads; ++i) {
    vecThreads.emplace_back([&] {
      zqbench::CBlock pcBlock = zqbench::allocBlock(64);
      oAllocated.arrive();
      oRelease.waitOpen();
    });
  }
  if (!oAllocated.waitForAll(ulThreads, SETUP_BOUND)) zqbench::fail("arena threads did not start");
  oRelease.open();
  for (std::thread& oThread : vecThreads) oThread.join();
}

// A fleet needs a descriptor per connection and nginx as many again.
void raiseDescriptorLimit() {
  rlimit stLimit{};
  if (getrlimit(RLIMIT_NOFILE, &stLimit) == 0 && stLimit.rlim_cur < stLimit.rlim_max) {
    stLimit.rlim_cur = stLimit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &stLimit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!parseOptions(argc, argv)) {
    fprintf(stderr,
            "usage: bench_fleet [--ports=N] [--seconds=S] [--repetitions=R] [--period-ms=P] "
            "[--stack-kib=K] [--picture-bytes=B] [--side=both|module|floor] [--json=FILE] "
            "[--module=PATH] [--smoke]\n");
    return 2;
  }
  raiseDescriptorLimit();
  module();  // loaded once, libcurl initialised, as a host does
  // No more arenas than glibc makes (eight per core); the threads' default
  // stacks must fit a 32-bit process beside the fleet's.
  warmArenas(std::min<uint32_t>(
      {g_stOptions.ulPorts, 8 * std::max(1u, std::thread::hardware_concurrency()), 128}));
  const std::vector<std::string> vecPictures = makePictures();
  zqbench::CNginxServer oNginx(vecPictures, g_stOptions.ulPorts);
  printf("fleet: %u ports, %.0f s a side, %u repetitions, a picture every %u ms per port, "
         "%u KiB thread stacks%s, pictures of %u bytes and up, nginx on 127.0.0.1:%u\n",
         g_stOptions.ulPorts, g_stOptions.dSeconds, g_stOptions.ulRepetitions,
         g_stOptions.ulPeriodMs, g_stOptions.ulStackKib,
         g_stOptions.ulStackKib == 0 ? " (the system's default)" : "", g_stOptions.ulPictureBytes,
         oNginx.port());
  std::vector<std::string> vecSides;
  if (g_stOptions.strSide != "module") vecSides.push_back("floor");
  if (g_stOptions.strSide != "floor") vecSides.push_back("module");
  std::vector<std::pair<tagSideResult, uint32_t>> vecResults;
  bool bWrong = false;
  for (uint32_t ulRep = 0; ulRep < g_stOptions.ulRepetitions; ++ulRep) {
    // The sides take turns, the first one changing each repetition.
    std::vector<std::string> vecOrder = vecSides;
    if (ulRep % 2 == 1) std::reverse(vecOrder.begin(), vecOrder.end());
    for (const std::string& strSide : vecOrder) {
      tagSideResult stResult = runSide(strSide, vecPictures, oNginx, ulRep);
      printResult(stdout, stResult, ulRep, false);
      bWrong = bWrong || stResult.stCounts.ullWrong != 0 || stResult.ulOpened == 0;
      vecResults.emplace_back(std::move(stResult), ulRep);
    }
  }
  if (!g_stOptions.strJson.empty()) {
    FILE* pJson = fopen(g_stOptions.strJson.c_str(), "w");
    if (pJson == nullptr) zqbench::fail("cannot write " + g_stOptions.strJson);
    fprintf(pJson,
            "{\n  \"ports\": %u, \"seconds\": %.1f, \"period_ms\": %u, \"stack_kib\": %u, "
            "\"picture_bytes\": %u, \"pointer_bits\": %u,\n  \"runs\": [\n",
            g_stOptions.ulPorts, g_stOptions.dSeconds, g_stOptions.ulPeriodMs,
            g_stOptions.ulStackKib, g_stOptions.ulPictureBytes,
            static_cast<unsigned>(sizeof(void*) * 8));
    for (size_t i = 0; i < vecResults.size(); ++i) {
      printResult(pJson, vecResults[i].first, vecResults[i].second, true);
      fprintf(pJson, i + 1 < vecResults.size() ? ",\n" : "\n");
    }
    fprintf(pJson, "  ]\n}\n");
    fclose(pJson);
  }
  if (bWrong) fprintf(stderr, "bench_fleet: a picture came out wrong or a side opened no port\n");
  return bWrong ? 1 : 0;
}
