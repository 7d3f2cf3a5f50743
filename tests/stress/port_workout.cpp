#include "port_workout.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "packet_assembler.h"
#include "stress_pictures.h"
#include "zq_platform_control.h"

namespace zqstress {

namespace {

constexpr const char* QUEUE_FULL_FORMAT = "[%s] %s the buffer queue is full.";
// Far beyond any honest round; reaching it means a picture never came.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(120);

thread_local uint64_t t_ullDropped = 0;
std::atomic<uint64_t> g_ullUnexpected{0};
std::mutex g_oLastErrorMutex;
std::string g_strLastError;

void countLine(const tagZqLogRecord& stRecord, void* /*pContext*/) {
  if (stRecord.strFormat == QUEUE_FULL_FORMAT) {
    ++t_ullDropped;
  } else if (stRecord.enLevel == LOG_LEVEL_ERROR) {
    g_ullUnexpected.fetch_add(1);
    std::lock_guard<std::mutex> oLock(g_oLastErrorMutex);
    g_strLastError = stRecord.strText;
  }
}

// Failures of one round, from any of its threads.
class CFailures {
 public:
  void add(std::string strFailure) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_vecFailures.push_back(std::move(strFailure));
  }
  bool any() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return !m_vecFailures.empty();
  }
  void moveTo(std::vector<std::string>* pvecOut) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    for (std::string& str : m_vecFailures) pvecOut->push_back(std::move(str));
    m_vecFailures.clear();
  }

 private:
  std::mutex m_oMutex;
  std::vector<std::string> m_vecFailures;
};

// What the pusher and the owner have handed to the filter so far.
struct RoundState {
  std::atomic<uint32_t> ulAccepted{0};  // pushed pictures 0..n-1 accepted
  std::atomic<uint32_t> ulNamed{0};     // URLs 0..n-1 named
  std::atomic<bool> bPushDone{false};
  std::atomic<bool> bNameDone{false};
  uint64_t ullDropped = 0;  // written by the pusher, read after its join
};

std::string describe(uint32_t ulPort, uint32_t ulRound, const std::string& strWhat) {
  return "port " + std::to_string(ulPort) + " round " + std::to_string(ulRound) + ": " + strWhat;
}

// Pushes pictures 0..n-1 in order; a push refused because the queue is full
// is retried, so the accepted sequence has no holes.
void pushPictures(CISourceFilter* pFilter, uint32_t ulPort, uint32_t ulRound, uint32_t ulCount,
                  RoundState* pstState, CFailures* pFailures, CallWaits* pstWaits) {
  for (uint32_t k = 0; k < ulCount && !pFailures->any();) {
    const std::string strPicture = makePicture({ulPort, ulRound, k, Origin::kPushed});
    const uint64_t ullBefore = t_ullDropped;
    const uint32_t ulResult = pstWaits->time(CallKind::kPush, [&] {
      return pFilter->sendDataPacket(strPicture.data(), static_cast<uint32_t>(strPicture.size()), 0);
    });
    if (ulResult != SRC_OK) {
      pFailures->add(describe(ulPort, ulRound, "sendDataPacket returned " + std::to_string(ulResult)));
      break;
    }
    if (t_ullDropped != ullBefore) {
      ++pstState->ullDropped;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ++k;
    pstState->ulAccepted.store(k);
  }
  pstState->bPushDone.store(true);
}

// Reads until everything handed over has arrived, checking each packet and
// each picture on arrival.
void readPictures(CISourceFilter* pFilter, uint32_t ulPort, uint32_t ulRound, uint32_t ulFirstSeq,
                  uint32_t ulSeed, RoundState* pstState, CFailures* pFailures,
                  WorkoutTotals* pstTotals, uint32_t* pulNextSeq, CallWaits* pstWaits) {
  static const uint32_t s_aulCapacities[] = {21, 22, 64, 1000, 2043, 2044, 2045, 4096};
  std::mt19937 oRandom(ulSeed);
  CPacketAssembler oAssembler(ulFirstSeq);
  std::vector<char> vecBuffer(4096);
  uint32_t ulNextPush = 0;
  int64_t llLastFetched = -1;
  const auto tpLimit = std::chrono::steady_clock::now() + DRAIN_LIMIT;
  *pulNextSeq = ulFirstSeq;

  for (;;) {
    if (pFailures->any()) return;
    // Done once both producers have stopped and the last of each has come.
    if (pstState->bPushDone.load() && pstState->bNameDone.load() &&
        ulNextPush == pstState->ulAccepted.load() &&
        llLastFetched + 1 == static_cast<int64_t>(pstState->ulNamed.load()) &&
        !oAssembler.inPicture()) {
      return;
    }
    if (std::chrono::steady_clock::now() > tpLimit) {
      pFailures->add(describe(ulPort, ulRound, "pictures still missing after the drain limit"));
      return;
    }
    const uint32_t ulCapacity = s_aulCapacities[oRandom() % 8];
    CDataPacket stPacket{};
    stPacket.setBufferAddr(vecBuffer.data());
    stPacket.setBufferLen(ulCapacity);
    const uint32_t ulResult =
        pstWaits->time(CallKind::kRead, [&] { return pFilter->readDataPacket(&stPacket); });
    if (ulResult == SRC_ERR_INVALID_PARAM || ulResult == SRC_ERR_NO_PACKET) {
      // Nothing pushed yet since opening, or no packet ready.
      if (ulResult == SRC_ERR_INVALID_PARAM) std::this_thread::yield();
      continue;
    }
    if (ulResult != SRC_OK) {
      pFailures->add(describe(ulPort, ulRound, "readDataPacket returned " + std::to_string(ulResult)));
      return;
    }
    const uint32_t ulLength = stPacket.getBufferLen();
    if (ulLength <= PACKET_HEAD_LEN || ulLength > ulCapacity ||
        ulLength - PACKET_HEAD_LEN > MAX_PACKET_PAYLOAD) {
      pFailures->add(describe(ulPort, ulRound, "packet of " + std::to_string(ulLength) +
                                                   " bytes for capacity " + std::to_string(ulCapacity)));
      return;
    }
    ++pstTotals->ullPackets;
    const CPacketAssembler::Feed enFeed = oAssembler.feed(vecBuffer.data(), ulLength);
    if (enFeed == CPacketAssembler::Feed::kError) {
      pFailures->add(describe(ulPort, ulRound, "broken stream: " + oAssembler.lastError()));
      return;
    }
    if (enFeed != CPacketAssembler::Feed::kPicture) continue;

    *pulNextSeq = oAssembler.pictureSeq() + 1;
    const std::string& strPicture = oAssembler.picture();
    PictureId stId{};
    if (!readId(strPicture, &stId) || stId.ulPort != ulPort || stId.ulRound != ulRound) {
      pFailures->add(describe(ulPort, ulRound, "a picture that is not this round's"));
      return;
    }
    if (stId.enOrigin == Origin::kPushed) {
      if (stId.ulNumber != ulNextPush) {
        pFailures->add(describe(ulPort, ulRound, "pushed picture " + std::to_string(stId.ulNumber) +
                                                     " where " + std::to_string(ulNextPush) +
                                                     " was due"));
        return;
      }
      ++ulNextPush;
    } else {
      // A URL named while another was still pending replaces it: fetched
      // pictures may skip names, never repeat or go back.
      if (static_cast<int64_t>(stId.ulNumber) <= llLastFetched ||
          stId.ulNumber >= pstState->ulNamed.load()) {
        pFailures->add(describe(ulPort, ulRound, "fetched picture " + std::to_string(stId.ulNumber) +
                                                     " out of order"));
        return;
      }
      llLastFetched = stId.ulNumber;
      ++pstTotals->ullFetched;
    }
    if (strPicture != makePicture(stId)) {
      pFailures->add(describe(ulPort, ulRound, "picture bytes differ"));
      return;
    }
    ++pstTotals->ullDelivered;
  }
}

}  // namespace

const char* callName(int iKind) {
  static const char* const s_apcNames[CALL_KINDS] = {
      "createSourceFilter", "getMediaOperateInstance", "deleteSourceFilter", "openDestSource",
      "closeDestSource",    "sendDataPacket",          "setLocalAddr",       "readDataPacket"};
  return iKind >= 0 && iKind < CALL_KINDS ? s_apcNames[iKind] : "?";
}

uint64_t droppedOnThisThread() { return t_ullDropped; }
void installDropCounter() { zqPlatformSetLogSink(&countLine, nullptr); }
void removeDropCounter() { zqPlatformSetLogSink(nullptr, nullptr); }
uint64_t unexpectedErrors() { return g_ullUnexpected.load(); }
std::string lastUnexpectedError() {
  std::lock_guard<std::mutex> oLock(g_oLastErrorMutex);
  return g_strLastError;
}

WorkoutTotals runPortWorkout(zqtest::CModule& oModule, zqtest::CHttpTestServer& oServer,
                             uint32_t ulPort, uint32_t ulSeed,
                             std::chrono::steady_clock::time_point tpDeadline) {
  WorkoutTotals stTotals;
  std::mt19937 oRandom(ulSeed);
  CISourceFilter* pKept = nullptr;  // the filter left registered after a close
  uint32_t ulNextSeq = 1;
  const std::string strName = "stress-" + std::to_string(ulPort);

  for (uint32_t ulRound = 0; std::chrono::steady_clock::now() < tpDeadline; ++ulRound) {
    CFailures oFailures;
    CallWaits& stWaits = stTotals.stWaits;
    CISourceFilter* pFilter = stWaits.time(CallKind::kCreate,
                                           [&] { return oModule.createSourceFilter(ulPort, strName); });
    if (pFilter == nullptr || (pKept != nullptr && pFilter != pKept) ||
        stWaits.time(CallKind::kFind, [&] { return oModule.getMediaOperateInstance(ulPort); }) ==
            nullptr) {
      stTotals.vecFailures.push_back(describe(ulPort, ulRound, "registry lost the port's filter"));
      break;
    }
    if (pKept == nullptr) ulNextSeq = 1;  // a new filter counts from 1
    const uint32_t ulOpen = stWaits.time(CallKind::kOpen, [&] { return pFilter->openDestSource(); });
    if (ulOpen != SRC_OK) {
      stTotals.vecFailures.push_back(describe(ulPort, ulRound, "open returned " + std::to_string(ulOpen)));
      break;
    }

    RoundState stState;
    const uint32_t ulPushes = 8 + oRandom() % 40;
    const uint32_t ulUrls = oRandom() % 4;
    uint32_t ulSeqAfter = ulNextSeq;
    CallWaits stPushWaits;
    CallWaits stReadWaits;
    std::thread oPusher(pushPictures, pFilter, ulPort, ulRound, ulPushes, &stState, &oFailures,
                        &stPushWaits);
    std::thread oReader(readPictures, pFilter, ulPort, ulRound, ulNextSeq, static_cast<uint32_t>(oRandom()),
                        &stState, &oFailures, &stTotals, &ulSeqAfter, &stReadWaits);
    // The owner names the URLs meanwhile.
    for (uint32_t u = 0; u < ulUrls; ++u) {
      const PictureId stId{ulPort, ulRound, u, Origin::kFetched};
      // Names are reused round after round (the pictures differ by round):
      // the server keeps every picture it is given, and a 30 s run's would
      // fill a 32-bit process. No fetch of the last round is still running.
      const std::string strPicName = "s" + std::to_string(ulPort) + "-" + std::to_string(u);
      oServer.setPicture(strPicName, makePicture(stId));
      // Counted before naming, so the reader never meets a picture it was
      // not told about.
      stState.ulNamed.store(u + 1);
      const std::string strUrl = oServer.url("/pic/" + strPicName);
      stWaits.time(CallKind::kName, [&] { pFilter->setLocalAddr(strUrl, 0); });
      std::this_thread::sleep_for(std::chrono::milliseconds(oRandom() % 20));
    }
    stState.bNameDone.store(true);
    oPusher.join();
    oReader.join();
    stWaits.add(stPushWaits);
    stWaits.add(stReadWaits);
    oFailures.moveTo(&stTotals.vecFailures);
    ulNextSeq = ulSeqAfter;

    ++stTotals.ullRounds;
    stTotals.ullPushed += stState.ulAccepted.load();
    stTotals.ullDropped += stState.ullDropped;
    stTotals.ullNamed += ulUrls;
    if (!stTotals.vecFailures.empty()) break;

    stWaits.time(CallKind::kClose, [&] { pFilter->closeDestSource(); });
    // Every third round the filter goes; otherwise it stays registered and
    // the next round reopens the same one.
    if (ulRound % 3 == 2) {
      stWaits.time(CallKind::kDelete, [&] { return oModule.deleteSourceFilter(ulPort); });
      if (stWaits.time(CallKind::kFind, [&] { return oModule.getMediaOperateInstance(ulPort); }) !=
          nullptr) {
        stTotals.vecFailures.push_back(describe(ulPort, ulRound, "port still registered after delete"));
        break;
      }
      pKept = nullptr;
    } else {
      pKept = pFilter;
    }
  }
  if (oModule.getMediaOperateInstance(ulPort) != nullptr) oModule.deleteSourceFilter(ulPort);
  return stTotals;
}

}  // namespace zqstress
