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
//
// Each run makes CALLS calls at random moments, each only once the picture
// of the one before has come out (a URL's fetch holds the filter's lock for
// its transfer, and that is not the wait measured here). Counters: the
// median and the worst call in microseconds.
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

void liveness(benchmark::State& state, Call enCall, Mode enMode) {
  static uint32_t s_ulNextPort = 7000;
  CBenchPort oPort(s_ulNextPort++);
  CHostReader oReader(CAPACITY);
  const CBlock pcSmall = zqbench::makePicture(SMALL_PICTURE);
  zqtest::CHttpTestServer oServer(4);
  oServer.setPicture("small", std::string(pcSmall.get(), SMALL_PICTURE));
  const std::string strUrl = oServer.url("/pic/small");
  // Ready to fetch: the queue's head slot has storage.
  if (oPort->sendDataPacket(pcSmall.get(), SMALL_PICTURE, 0) != SRC_OK) zqbench::fail("push");
  oReader.load(oPort.filter());
  oReader.drainPicture(oPort.filter());

  std::mt19937 oRandom(42);
  // Idle: any moment of the 15 ms wait; cutting: many moments of a
  // picture's cut.
  const uint32_t ulSpreadUs = enMode == Mode::kIdle ? 20000 : 3000;
  std::vector<double> vecUs;
  for (auto _ : state) {
    vecUs.clear();
    std::unique_ptr<CPoller> pPoller;
    if (enMode != Mode::kAlone) pPoller.reset(new CPoller(oPort.filter(), enMode == Mode::kCutting));
    for (int i = 0; i < calls(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(oRandom() % ulSpreadUs));
      const Clock::time_point tpStart = Clock::now();
      if (enCall == Call::kPush) {
        if (oPort->sendDataPacket(pcSmall.get(), SMALL_PICTURE, 0) != SRC_OK) zqbench::fail("push");
      } else {
        oPort->setLocalAddr(strUrl, 0);
      }
      vecUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - tpStart).count());
      if (pPoller) {
        waitForPicture(*pPoller, static_cast<uint64_t>(i) + 1);
      } else {
        oReader.load(oPort.filter());
        oReader.drainPicture(oPort.filter());
      }
    }
  }
  std::sort(vecUs.begin(), vecUs.end());
  state.counters["calls"] = static_cast<double>(vecUs.size());
  state.counters["median_us"] = vecUs[vecUs.size() / 2];
  state.counters["worst_us"] = vecUs.back();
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
  return zqbench::run();
}
