// Many ports in one process.
//
//   scale/threads:P        P ports, each pushed to and polled by its own
//                          thread: aggregate packets per second
//   memory/ports:P/size:N  resident set growth per open port once each
//                          has carried one picture of N bytes
//   idle/threads:P         P open ports with nothing to do, each polled in
//                          a tight loop: calls per second and CPU per call
//   idle_unready           a port that was opened but never given a
//                          picture: readDataPacket refuses at once
#include <chrono>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "zq_platform_control.h"

namespace {

using zqbench::CBlock;
using zqbench::CBenchPort;
using zqbench::CHostReader;

constexpr uint32_t SCALE_PICTURE = 65536;
constexpr uint32_t CAPACITY = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;

uint64_t pushAndDrain(CBenchPort& oPort, CHostReader& oReader, const char* pcPicture,
                      uint32_t ulSize) {
  if (oPort->sendDataPacket(pcPicture, ulSize, 0) != SRC_OK) zqbench::fail("sendDataPacket");
  oReader.load(oPort.filter());
  return oReader.drainPicture(oPort.filter());
}

void scale(benchmark::State& state) {
  // Each thread has its own port and its own source picture, as each
  // camera of a host has.
  CBenchPort oPort(1000 + static_cast<uint32_t>(state.thread_index()));
  CHostReader oReader(CAPACITY);
  const CBlock pcPicture = zqbench::makePicture(SCALE_PICTURE);
  pushAndDrain(oPort, oReader, pcPicture.get(), SCALE_PICTURE);
  uint64_t ullPackets = 0;
  for (auto _ : state) ullPackets += pushAndDrain(oPort, oReader, pcPicture.get(), SCALE_PICTURE);
  state.SetItemsProcessed(static_cast<int64_t>(ullPackets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SCALE_PICTURE);
}

void memoryPerPort(benchmark::State& state) {
  const uint32_t ulPorts = static_cast<uint32_t>(state.range(0));
  const uint32_t ulSize = static_cast<uint32_t>(state.range(1));
  const CBlock pcPicture = zqbench::makePicture(ulSize);
  CHostReader oReader(CAPACITY);
  for (auto _ : state) {
    const uint64_t ullResidentBefore = zqbench::residentBytes();
    const tagZqAllocStats stBefore = zqPlatformAllocStats();
    std::vector<std::unique_ptr<CBenchPort>> vecPorts;
    for (uint32_t i = 0; i < ulPorts; ++i) {
      vecPorts.emplace_back(new CBenchPort(5000 + i));
      pushAndDrain(*vecPorts.back(), oReader, pcPicture.get(), ulSize);
    }
    const uint64_t ullResidentAfter = zqbench::residentBytes();
    const tagZqAllocStats stAfter = zqPlatformAllocStats();
    state.counters["rss_per_port"] =
        static_cast<double>(ullResidentAfter - ullResidentBefore) / ulPorts;
    state.counters["blocks_per_port"] =
        static_cast<double>(stAfter.ullBytesRequested - stBefore.ullBytesRequested) / ulPorts;
  }
}

void idle(benchmark::State& state) {
  CBenchPort oPort(2000 + static_cast<uint32_t>(state.thread_index()));
  CHostReader oReader(CAPACITY);
  const CBlock pcPicture = zqbench::makePicture(1024);
  // Ready: the queue's head slot has storage, the picture is all read.
  pushAndDrain(oPort, oReader, pcPicture.get(), 1024);
  uint64_t ullCpuStart = 0;
  std::chrono::steady_clock::time_point oStart;
  bool bFirst = true;
  for (auto _ : state) {
    if (bFirst) {
      bFirst = false;
      ullCpuStart = zqbench::threadCpuNs();
      oStart = std::chrono::steady_clock::now();
    }
    if (oReader.read(oPort.filter()) != SRC_ERR_NO_PACKET) zqbench::fail("idle call");
  }
  const double dCalls = static_cast<double>(state.iterations());
  const double dWall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
  const double dCpu = static_cast<double>(zqbench::threadCpuNs() - ullCpuStart) * 1e-9;
  state.counters["calls_per_s_per_port"] =
      benchmark::Counter(dCalls / dWall, benchmark::Counter::kAvgThreads);
  state.counters["ms_per_call"] =
      benchmark::Counter(dWall * 1e3 / dCalls, benchmark::Counter::kAvgThreads);
  state.counters["cpu_us_per_call"] =
      benchmark::Counter(dCpu * 1e6 / dCalls, benchmark::Counter::kAvgThreads);
}

void idleUnready(benchmark::State& state) {
  CBenchPort oPort(3000);
  CHostReader oReader(CAPACITY);
  for (auto _ : state) {
    if (oReader.read(oPort.filter()) != SRC_ERR_INVALID_PARAM) zqbench::fail("unready call");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  const bool bSmoke = zqbench::smoke();
  auto* pScale = benchmark::RegisterBenchmark("scale", scale);
  for (int iThreads : {1, 2, 4, 8, 16, 64, 256}) {
    if (bSmoke && iThreads > 4) break;
    pScale->Threads(iThreads);
  }
  pScale->UseRealTime()->MinTime(bSmoke ? 0.01 : 1.0)->Unit(benchmark::kMicrosecond);

  auto* pMemory = benchmark::RegisterBenchmark("memory", memoryPerPort);
  pMemory->ArgNames({"ports", "size"})->Iterations(1);
  if (bSmoke) {
    pMemory->Args({4, SCALE_PICTURE});
  } else {
    for (int64_t iPorts : {1, 16, 64, 256}) pMemory->Args({iPorts, SCALE_PICTURE});
    pMemory->Args({16, PICTURE_BUF_SIZE - 1});
  }

  // About 3 s of 15 ms waits per port.
  benchmark::RegisterBenchmark("idle", idle)
      ->Threads(bSmoke ? 4 : 64)
      ->Iterations(bSmoke ? 3 : 200)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("idle_unready", idleUnready)
      ->MinTime(bSmoke ? 0.01 : 0.5)->Unit(benchmark::kNanosecond);
  return zqbench::run();
}
