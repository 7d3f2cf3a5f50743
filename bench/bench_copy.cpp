// Packetising and the push path, each beside baselines in the same run:
// plain memcpy of the same bytes; the floor, the same copies with the locks
// every implementation of this filter has to take; and platform_floor, the
// floor with its copies made through ZELT_memcpy as the filter makes them.
//
//   packetise/*/cap:C   cut a loaded 2 MiB - 1 picture at capacity C
//   push/*/size:N       sendDataPacket of N bytes, the loading call and
//                       every packet, end to end
#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "bench_support.h"
#include "zelt_platform.h"
#include "zq_platform_control.h"

namespace {

using zqbench::CBlock;
using zqbench::CBenchPort;
using zqbench::CHostReader;

constexpr uint32_t LARGEST_PICTURE = PICTURE_BUF_SIZE - 1;

// kPlatformFloor: the floor with both packet copies made through the
// platform's ZELT_memcpy, as this filter's packet format prescribes: what a
// call into the platform library costs on top of the floor.
enum class Kind { kModule, kMemcpy, kFloor, kPlatformFloor };

// The C library's memcpy, called, never expanded inline: for a length it
// cannot see, GCC otherwise emits rep movsq, which is slower than the
// library's vector copy that the module's copies end in.
void* (*volatile g_pfnLibcMemcpy)(void*, const void*, size_t) = memcpy;
inline void copyBlock(void* pDest, const void* pSrc, size_t uLen) {
  g_pfnLibcMemcpy(pDest, pSrc, uLen);
}

// The header template the baselines copy, as the module keeps one.
tagImagePacketHead baselineHead() {
  tagImagePacketHead stHead{};
  stHead.ucHeadCode = PACKET_HEAD_CODE;
  stHead.setPacketCode(PACKET_CODE_IMAGE);
  return stHead;
}

// The copies of cutting ulSize bytes at pcPicture into packets of capacity
// ulCapacity, one reused packet buffer (the 20-byte header copied inline,
// the cheapest way, unless bPlatform); with bLock, each packet under one
// uncontended ACE_Guard. Returns the packet count.
template <bool bLock, bool bPlatform = false>
uint64_t cutCopies(const char* pcPicture, uint32_t ulSize, char* pcPacket, uint32_t ulCapacity,
                   ACE_Thread_Mutex& oMutex) {
  static const tagImagePacketHead s_stHead = baselineHead();
  const uint32_t ulRoom = std::min<uint32_t>(ulCapacity - PACKET_HEAD_LEN, MAX_PACKET_PAYLOAD);
  auto copyPacket = [&](uint32_t ulOffset, uint32_t ulPayload) {
    if (bPlatform) {
      ZELT_memcpy(pcPacket, &s_stHead, PACKET_HEAD_LEN);
      ZELT_memcpy(pcPacket + PACKET_HEAD_LEN, pcPicture + ulOffset, ulPayload);
    } else {
      memcpy(pcPacket, &s_stHead, PACKET_HEAD_LEN);
      copyBlock(pcPacket + PACKET_HEAD_LEN, pcPicture + ulOffset, ulPayload);
    }
    benchmark::ClobberMemory();
  };
  uint64_t ullPackets = 0;
  for (uint32_t ulOffset = 0; ulOffset < ulSize;) {
    const uint32_t ulPayload = std::min(ulRoom, ulSize - ulOffset);
    if (bLock) {
      ACE_Guard<ACE_Thread_Mutex> oGuard(oMutex);
      if (!oGuard.locked()) zqbench::fail("baseline lock");
      copyPacket(ulOffset, ulPayload);
    } else {
      copyPacket(ulOffset, ulPayload);
    }
    ulOffset += ulPayload;
    ++ullPackets;
  }
  return ullPackets;
}

// One copy of a whole picture, under a guard when bLock (the push, the
// loading call).
template <bool bLock, bool bPlatform = false>
void blockCopy(char* pcDest, const char* pcSrc, uint32_t ulSize, ACE_Thread_Mutex& oMutex) {
  auto copy = [&] {
    if (bPlatform) {
      ZELT_memcpy(pcDest, pcSrc, ulSize);
    } else {
      copyBlock(pcDest, pcSrc, ulSize);
    }
  };
  if (bLock) {
    ACE_Guard<ACE_Thread_Mutex> oGuard(oMutex);
    if (!oGuard.locked()) zqbench::fail("baseline lock");
    copy();
  } else {
    copy();
  }
  benchmark::ClobberMemory();
}

// The push path's three copies (into the slot, into the picture buffer,
// out in packets), with the locks of the push, the loading call and each
// packet when bLock. Returns the packet count.
template <bool bLock, bool bPlatform = false>
uint64_t pushCopies(const char* pcPicture, char* pcSlot, char* pcBuffer, uint32_t ulSize,
                    char* pcPacket, uint32_t ulCapacity, ACE_Thread_Mutex& oMutex) {
  blockCopy<bLock, bPlatform>(pcSlot, pcPicture, ulSize, oMutex);
  blockCopy<bLock, bPlatform>(pcBuffer, pcSlot, ulSize, oMutex);
  return cutCopies<bLock, bPlatform>(pcBuffer, ulSize, pcPacket, ulCapacity, oMutex);
}

double secondsSince(std::chrono::steady_clock::time_point oStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
}

// Each iteration cuts one picture; loading it is left out of the time.
void packetise(benchmark::State& state, Kind enKind) {
  const uint32_t ulCapacity = static_cast<uint32_t>(state.range(0));
  const CBlock pcPicture = zqbench::makePicture(LARGEST_PICTURE);
  CHostReader oReader(ulCapacity);
  uint64_t ullPackets = 0;
  if (enKind == Kind::kModule) {
    CBenchPort oPort(100 + ulCapacity);
    for (auto _ : state) {
      if (oPort->sendDataPacket(pcPicture.get(), LARGEST_PICTURE, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      const auto oStart = std::chrono::steady_clock::now();
      ullPackets += oReader.drainPicture(oPort.filter());
      state.SetIterationTime(secondsSince(oStart));
    }
  } else {
    // The blocks the module has: a slot and the picture buffer.
    const CBlock pcSlot = zqbench::allocBlock(LARGEST_PICTURE);
    const CBlock pcBuffer = zqbench::allocBlock(PICTURE_BUF_SIZE);
    ACE_Thread_Mutex oMutex;
    for (auto _ : state) {
      // The module's untimed load, so that caches hold the same bytes.
      copyBlock(pcSlot.get(), pcPicture.get(), LARGEST_PICTURE);
      copyBlock(pcBuffer.get(), pcSlot.get(), LARGEST_PICTURE);
      benchmark::ClobberMemory();
      const auto oStart = std::chrono::steady_clock::now();
      char* const pcPacket = oReader.buffer();
      switch (enKind) {
        case Kind::kFloor:
          ullPackets += cutCopies<true>(pcBuffer.get(), LARGEST_PICTURE, pcPacket, ulCapacity, oMutex);
          break;
        case Kind::kPlatformFloor:
          ullPackets +=
              cutCopies<true, true>(pcBuffer.get(), LARGEST_PICTURE, pcPacket, ulCapacity, oMutex);
          break;
        default:
          ullPackets += cutCopies<false>(pcBuffer.get(), LARGEST_PICTURE, pcPacket, ulCapacity, oMutex);
      }
      state.SetIterationTime(secondsSince(oStart));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LARGEST_PICTURE);
  state.SetItemsProcessed(static_cast<int64_t>(ullPackets));
}

// Each iteration: push one picture, load it, read all its packets.
void pushPath(benchmark::State& state, Kind enKind) {
  const uint32_t ulSize = static_cast<uint32_t>(state.range(0));
  const uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
  const CBlock pcPicture = zqbench::makePicture(ulSize);
  CHostReader oReader(ulCapacity);
  uint64_t ullPackets = 0;
  if (enKind == Kind::kModule) {
    CBenchPort oPort(200);
    auto pushOne = [&] {
      if (oPort->sendDataPacket(pcPicture.get(), ulSize, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      return oReader.drainPicture(oPort.filter());
    };
    // Warm-up: the slot blocks grow to the picture size.
    for (int i = 0; i < 3; ++i) pushOne();
    const tagZqAllocStats stBefore = zqPlatformAllocStats();
    for (auto _ : state) ullPackets += pushOne();
    const tagZqAllocStats stAfter = zqPlatformAllocStats();
    state.counters["allocs_per_picture"] = benchmark::Counter(
        static_cast<double>(stAfter.ullMallocCalls - stBefore.ullMallocCalls) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
  } else {
    const CBlock pcSlot = zqbench::allocBlock(ulSize);
    const CBlock pcBuffer = zqbench::allocBlock(PICTURE_BUF_SIZE);
    ACE_Thread_Mutex oMutex;
    auto copies = [&] {
      const char* const pcSrc = pcPicture.get();
      char* const pcPacket = oReader.buffer();
      switch (enKind) {
        case Kind::kFloor:
          return pushCopies<true>(pcSrc, pcSlot.get(), pcBuffer.get(), ulSize, pcPacket,
                                  ulCapacity, oMutex);
        case Kind::kPlatformFloor:
          return pushCopies<true, true>(pcSrc, pcSlot.get(), pcBuffer.get(), ulSize, pcPacket,
                                        ulCapacity, oMutex);
        default:
          return pushCopies<false>(pcSrc, pcSlot.get(), pcBuffer.get(), ulSize, pcPacket,
                                   ulCapacity, oMutex);
      }
    };
    copies();  // warm-up, as for the module: every page touched once
    for (auto _ : state) ullPackets += copies();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ulSize);
  state.SetItemsProcessed(static_cast<int64_t>(ullPackets));
}

void registerAll() {
  const struct {
    const char* pcName;
    Kind enKind;
  } astKinds[] = {{"module", Kind::kModule}, {"memcpy", Kind::kMemcpy}, {"floor", Kind::kFloor},
                  {"platform_floor", Kind::kPlatformFloor}};
  const double dMinTime = zqbench::smoke() ? 0.01 : 0.5;
  for (const auto& stKind : astKinds) {
    benchmark::RegisterBenchmark((std::string("packetise/") + stKind.pcName).c_str(), packetise,
                                 stKind.enKind)
        ->ArgName("cap")
        ->Arg(2044)
        ->Arg(256)
        ->UseManualTime()
        ->MinTime(dMinTime)
        ->Unit(benchmark::kMicrosecond);
  }
  const int64_t aiSizes[] = {1024, 4096, 16384, 65536, 262144, 1048576, LARGEST_PICTURE};
  for (const auto& stKind : astKinds) {
    auto* pBench = benchmark::RegisterBenchmark(
        (std::string("push/") + stKind.pcName).c_str(), pushPath, stKind.enKind);
    pBench->ArgName("size")->MinTime(dMinTime)->Unit(benchmark::kMicrosecond);
    for (const int64_t iSize : aiSizes) pBench->Arg(iSize);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  registerAll();
  return zqbench::run();
}
