// How long a push or a URL waits while another thread polls the same
// filter, as a host's reading thread does.
//
//   liveness/CALL/MODE   CALL push: sendDataPacket of a 1 KiB picture;
//                        CALL url: setLocalAddr of a 1 KiB picture on a
//                        loopback server. MODE idle: the poller finds
//                        nothing to do and waits 15 ms per call; cutting:
//                        the poller cuts 2 MiB - 1 pictures back to back
//                        (it pushes the next one itself when one ends);
//                        alone: no poller at all, the baseline.
//   liveness/CALL/slow_camera     the call comes 0.5 s into the poller's
//                                 fetch of a 1000-byte picture that the
//                                 camera sends at 500 bytes/s
//   liveness/CALL/stalled_camera  the same with a camera that never
//                                 answers, abandoned by the transfer bounds
//
// Each run makes CALLS calls at random moments, each only once the picture
// of the one before has come out (a URL's fetch holds the filter's lock for
// its transfer: apart from the camera cases, that is not the wait measured
// here). Counters: the median and the worst call in microseconds.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "http_test_server.h"

namespace {

using zqbench::CBenchPort;
using zqbench::CBlock;
using zqbench::CHostReader;
using Clock = std::chrono::steady_clock;

constexpr uint32_t CAPACITY = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
constexpr uint32_t SMALL_PICTURE = 1024;
constexpr uint32_t LARGE_PICTURE = PICTURE_BUF_SIZE - 1;
// A picture that has not come out after this long never will.
constexpr auto PICTURE_BOUND = std::chrono::seconds(10);

enum class Call { kPush, kUrl };
enum class Mode { kIdle, kCutting, kAlone };

int calls() { return zqbench::smoke() ? 5 : 100; }

// The host's reading thread: polls the filter until stopped, counts the
// small pictures that have come out, and in cutting mode keeps one large
// picture queued or being cut at all times.
class CPoller {
 public:
  CPoller(CISourceFilter* pFilter, bool bCutting)
      : m_pFilter(pFilter), m_bCutting(bCutting), m_pcLarge(zqbench::makePicture(LARGE_PICTURE)) {
    if (m_bCutting) pushLarge();
    m_oThread = std::thread([this] { poll(); });
  }
  ~CPoller() {
    m_bStop.store(true);
    m_oThread.join();
  }
  CPoller(const CPoller&) = delete;
  CPoller& operator=(const CPoller&) = delete;

  uint64_t smallPictures() const { return m_ullSmall.load(); }

 private:
  void pushLarge() {
    if (m_pFilter->sendDataPacket(m_pcLarge.get(), LARGE_PICTURE, 0) != SRC_OK) {
      zqbench::fail("sendDataPacket of the large picture");
    }
  }
  void poll() {
    CHostReader oReader(CAPACITY);
    uint64_t ullPackets = 0;
    while (!m_bStop.load(std::memory_order_relaxed)) {
      if (oReader.read(m_pFilter) != SRC_OK) continue;
      ++ullPackets;
      if (!oReader.lastPacket()) continue;
      // Small pictures take one packet, large ones about a thousand.
      if (ullPackets == 1) {
        m_ullSmall.fetch_add(1);
      } else if (m_bCutting) {
        pushLarge();
      }
      ullPackets = 0;
    }
  }

  CISourceFilter* m_pFilter;
  bool m_bCutting;
  CBlock m_pcLarge;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_ullSmall{0};
  std::thread m_oThread;
};

void waitForPicture(const CPoller& oPoller, uint64_t ullWanted) {
  const Clock::time_point tpLimit = Clock::now() + PICTURE_BOUND;
  while (oPoller.smallPictures() < ullWanted) {
    if (Clock::now() > tpLimit) zqbench::fail("a picture did not come out within 10 s");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One port with a loopback camera serving the 1 KiB picture at /pic/small,
// ready to fetch (the queue's head slot has storage).
struct CReadyPort {
  explicit CReadyPort(uint32_t ulPortID)
      : oPort(ulPortID), oReader(CAPACITY), pcSmall(zqbench::makePicture(SMALL_PICTURE)), oServer(4) {
    oServer.setPicture("small", std::string(pcSmall.get(), SMALL_PICTURE));
    strUrl = oServer.url("/pic/small");
    if (oPort->sendDataPacket(pcSmall.get(), SMALL_PICTURE, 0) != SRC_OK) zqbench::fail("push");
    oReader.load(oPort.filter());
    oReader.drainPicture(oPort.filter());
  }
  // The measured call: a push of the small picture or naming its URL.
  void call(Call enCall) {
    if (enCall == Call::kPush) {
      if (oPort->sendDataPacket(pcSmall.get(), SMALL_PICTURE, 0) != SRC_OK) zqbench::fail("push");
    } else {
      oPort->setLocalAddr(strUrl, 0);
    }
  }

  CBenchPort oPort;
  CHostReader oReader;
  CBlock pcSmall;
  zqtest::CHttpTestServer oServer;
  std::string strUrl;
};

uint32_t nextPort() {
  static uint32_t s_ulNextPort = 7000;
  return s_ulNextPort++;
}

void setFigures(benchmark::State& state, std::vector<double>* pvecUs) {
  std::sort(pvecUs->begin(), pvecUs->end());
  state.counters["calls"] = static_cast<double>(pvecUs->size());
  state.counters["median_us"] = (*pvecUs)[pvecUs->size() / 2];
  state.counters["worst_us"] = pvecUs->back();
}

// The call made while the poller fetches from a slow or a stalled camera:
// it waits for the rest of that transfer.
void duringFetch(benchmark::State& state, Call enCall, bool bStalled) {
  CReadyPort oReady(nextPort());
  const uint32_t ulSlowBytes = zqbench::smoke() ? 100 : 1000;
  oReady.oServer.setPicture("slow", std::string(ulSlowBytes, 's'));
  const std::string strCameraUrl =
      oReady.oServer.url(bStalled ? std::string("/stall") : std::string("/drip/slow?ms=2"));
  const int iCalls = zqbench::smoke() ? 1 : (bStalled ? 1 : 5);
  const auto tIntoFetch = std::chrono::milliseconds(zqbench::smoke() ? 50 : 500);
  // Pictures per round: the slow camera's and the measured call's; a
  // stalled camera gives none.
  const uint64_t ullPerRound = bStalled ? 1 : 2;
  std::vector<double> vecUs;
  for (auto _ : state) {
    vecUs.clear();
    CPoller oPoller(oReady.oPort.filter(), false);
    for (int i = 0; i < iCalls; ++i) {
      oReady.oPort->setLocalAddr(strCameraUrl, 0);
      std::this_thread::sleep_for(tIntoFetch);
      const Clock::time_point tpStart = Clock::now();
      oReady.call(enCall);
      vecUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - tpStart).count());
      waitForPicture(oPoller, ullPerRound * (static_cast<uint64_t>(i) + 1));
    }
  }
  setFigures(state, &vecUs);
}

void liveness(benchmark::State& state, Call enCall, Mode enMode) {
  CReadyPort oReady(nextPort());
  std::mt19937 oRandom(42);
  // Idle: any moment of the 15 ms wait; cutting: many moments of a
  // picture's cut.
  const uint32_t ulSpreadUs = enMode == Mode::kIdle ? 20000 : 3000;
  std::vector<double> vecUs;
  for (auto _ : state) {
    vecUs.clear();
    std::unique_ptr<CPoller> pPoller;
    if (enMode != Mode::kAlone) {
      pPoller.reset(new CPoller(oReady.oPort.filter(), enMode == Mode::kCutting));
    }
    for (int i = 0; i < calls(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(oRandom() % ulSpreadUs));
      const Clock::time_point tpStart = Clock::now();
      oReady.call(enCall);
      vecUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - tpStart).count());
      if (pPoller) {
        waitForPicture(*pPoller, static_cast<uint64_t>(i) + 1);
      } else {
        oReady.oReader.load(oReady.oPort.filter());
        oReady.oReader.drainPicture(oReady.oPort.filter());
      }
    }
  }
  setFigures(state, &vecUs);
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  const struct {
    const char* pcName;
    Call enCall;
    Mode enMode;
  } astCases[] = {
      {"liveness/push/alone", Call::kPush, Mode::kAlone},
      {"liveness/push/idle", Call::kPush, Mode::kIdle},
      {"liveness/push/cutting", Call::kPush, Mode::kCutting},
      {"liveness/url/alone", Call::kUrl, Mode::kAlone},
      {"liveness/url/idle", Call::kUrl, Mode::kIdle},
      {"liveness/url/cutting", Call::kUrl, Mode::kCutting},
  };
  for (const auto& stCase : astCases) {
    benchmark::RegisterBenchmark(stCase.pcName, liveness, stCase.enCall, stCase.enMode)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (Call enCall : {Call::kPush, Call::kUrl}) {
    const std::string strCall = enCall == Call::kPush ? "push" : "url";
    benchmark::RegisterBenchmark(("liveness/" + strCall + "/slow_camera").c_str(), duringFetch,
                                 enCall, false)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    // Ten seconds each: left out of the smoke run.
    if (zqbench::smoke()) continue;
    benchmark::RegisterBenchmark(("liveness/" + strCall + "/stalled_camera").c_str(), duringFetch,
                                 enCall, true)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  return zqbench::run();
}
