// Packetising and the push path, each beside baselines in the same run:
//
//   floor              one uncontended ACE_Guard per locked step (the push,
//                      the loading call, each packet) and every copy made
//                      through ZELT_memcpy, as the packet format has it:
//                      what any filter of this design needs; the goals'
//                      reference
//   floor_inline_head  the floor with the 20-byte header copied inline and
//                      the rest with the C library's memcpy: what the
//                      platform calls cost on top
//   memcpy             the copies alone
//
//   packetise/*/cap:C             cut a loaded 2 MiB - 1 picture at capacity C
//   push/*/size:N                 sendDataPacket of N bytes, the loading call
//                                 and every packet, end to end
//   packetise_at/*/cap:C/offset:O, push_at/*/size:N/offset:O
//                                 the same with the host's picture and packet
//                                 buffer O bytes into a page; the baselines'
//                                 blocks start O bytes into a page too, the
//                                 fastest placement for their copies
//   push_grown_at/*/size:N/offset:O
//                                 push_at after the port's slot has grown:
//                                 one push of 2 MiB - 1 first, so that every
//                                 later push lands in that block (with pages
//                                 of its own, 16 bytes into a page),
//                                 whatever the picture's own offset
//
// With --allocator=default only the *_at benchmarks run: their host and
// baseline blocks are placed by hand, and the module's blocks land where
// the process's own allocator puts them.
#include <chrono>
#include <iterator>

#include "bench_support.h"
#include "floor_copies.h"
#include "zq_platform_control.h"

namespace {

using zqbench::CBenchPort;
using zqbench::CHostReader;
using zqbench::CPlacedBlock;

constexpr uint32_t LARGEST_PICTURE = PICTURE_BUF_SIZE - 1;
constexpr int64_t NOT_PLACED = -1;

enum class Kind { kModule, kFloor, kFloorInlineHead, kMemcpy };

double secondsSince(std::chrono::steady_clock::time_point oStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
}

// A block of uSize bytes: at the page offset, or from malloc like the
// module's own blocks when not placed.
CPlacedBlock block(size_t uSize, int64_t iPageOffset) {
  if (iPageOffset == NOT_PLACED) return CPlacedBlock(zqbench::allocBlock(uSize));
  return CPlacedBlock(uSize, static_cast<size_t>(iPageOffset));
}

CPlacedBlock picture(size_t uSize, int64_t iPageOffset) {
  CPlacedBlock oPicture = block(uSize, iPageOffset);
  zqbench::fillPicture(oPicture.get(), uSize);
  return oPicture;
}

CHostReader reader(uint32_t ulCapacity, int64_t iPageOffset) {
  if (iPageOffset == NOT_PLACED) return CHostReader(ulCapacity);
  return CHostReader(ulCapacity, static_cast<size_t>(iPageOffset));
}

uint64_t cutAs(Kind enKind, const char* pcPicture, uint32_t ulSize, char* pcPacket,
               uint32_t ulCapacity, ACE_Thread_Mutex& oMutex) {
  switch (enKind) {
    case Kind::kFloor:
      return zqbench::cutCopies<true, true>(pcPicture, ulSize, pcPacket, ulCapacity, oMutex);
    case Kind::kFloorInlineHead:
      return zqbench::cutCopies<true, false>(pcPicture, ulSize, pcPacket, ulCapacity, oMutex);
    default:
      return zqbench::cutCopies<false, false>(pcPicture, ulSize, pcPacket, ulCapacity, oMutex);
  }
}

uint64_t pushAs(Kind enKind, const char* pcPicture, char* pcSlot, char* pcBuffer, uint32_t ulSize,
                char* pcPacket, uint32_t ulCapacity, ACE_Thread_Mutex& oMutex) {
  switch (enKind) {
    case Kind::kFloor:
      return zqbench::pushCopies<true, true>(pcPicture, pcSlot, pcBuffer, ulSize, pcPacket,
                                             ulCapacity, oMutex);
    case Kind::kFloorInlineHead:
      return zqbench::pushCopies<true, false>(pcPicture, pcSlot, pcBuffer, ulSize, pcPacket,
                                              ulCapacity, oMutex);
    default:
      return zqbench::pushCopies<false, false>(pcPicture, pcSlot, pcBuffer, ulSize, pcPacket,
                                               ulCapacity, oMutex);
  }
}

// Each iteration cuts one picture; loading it is left out of the time.
void packetise(benchmark::State& state, Kind enKind, bool bPlaced) {
  const uint32_t ulCapacity = static_cast<uint32_t>(state.range(0));
  const int64_t iOffset = bPlaced ? state.range(1) : NOT_PLACED;
  const CPlacedBlock oPicture = picture(LARGEST_PICTURE, iOffset);
  CHostReader oReader = reader(ulCapacity, iOffset);
  uint64_t ullPackets = 0;
  if (enKind == Kind::kModule) {
    CBenchPort oPort(100 + ulCapacity);
    for (auto _ : state) {
      if (oPort->sendDataPacket(oPicture.get(), LARGEST_PICTURE, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      const auto oStart = std::chrono::steady_clock::now();
      ullPackets += oReader.drainPicture(oPort.filter());
      state.SetIterationTime(secondsSince(oStart));
    }
  } else {
    // The blocks the module has: a slot and the picture buffer.
    const CPlacedBlock oSlot = block(LARGEST_PICTURE, iOffset);
    const CPlacedBlock oBuffer = block(PICTURE_BUF_SIZE, iOffset);
    ACE_Thread_Mutex oMutex;
    for (auto _ : state) {
      // The module's untimed load, so that caches hold the same bytes.
      zqbench::copyBlock(oSlot.get(), oPicture.get(), LARGEST_PICTURE);
      zqbench::copyBlock(oBuffer.get(), oSlot.get(), LARGEST_PICTURE);
      benchmark::ClobberMemory();
      const auto oStart = std::chrono::steady_clock::now();
      ullPackets +=
          cutAs(enKind, oBuffer.get(), LARGEST_PICTURE, oReader.buffer(), ulCapacity, oMutex);
      state.SetIterationTime(secondsSince(oStart));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LARGEST_PICTURE);
  state.SetItemsProcessed(static_cast<int64_t>(ullPackets));
}

enum class Slot { kFitted, kGrown };

// Each iteration: push one picture, load it, read all its packets.
void pushPath(benchmark::State& state, Kind enKind, bool bPlaced, Slot enSlot) {
  const uint32_t ulSize = static_cast<uint32_t>(state.range(0));
  const int64_t iOffset = bPlaced ? state.range(1) : NOT_PLACED;
  const uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
  const CPlacedBlock oPicture = picture(ulSize, iOffset);
  CHostReader oReader = reader(ulCapacity, iOffset);
  uint64_t ullPackets = 0;
  if (enKind == Kind::kModule) {
    CBenchPort oPort(200);
    auto pushOne = [&] {
      if (oPort->sendDataPacket(oPicture.get(), ulSize, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      return oReader.drainPicture(oPort.filter());
    };
    if (enSlot == Slot::kGrown) {
      // One queued picture at a time: slot 0 keeps the block it grew to.
      const CPlacedBlock oLargest = picture(LARGEST_PICTURE, NOT_PLACED);
      if (oPort->sendDataPacket(oLargest.get(), LARGEST_PICTURE, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      oReader.drainPicture(oPort.filter());
    }
    // Warm-up: the slot blocks grow to the picture size.
    for (int i = 0; i < 3; ++i) pushOne();
    const tagZqAllocStats stBefore = zqPlatformAllocStats();
    for (auto _ : state) ullPackets += pushOne();
    const tagZqAllocStats stAfter = zqPlatformAllocStats();
    state.counters["allocs_per_picture"] = benchmark::Counter(
        static_cast<double>(stAfter.ullMallocCalls - stBefore.ullMallocCalls) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
  } else {
    const CPlacedBlock oSlot = block(ulSize, iOffset);
    const CPlacedBlock oBuffer = block(PICTURE_BUF_SIZE, iOffset);
    ACE_Thread_Mutex oMutex;
    auto copies = [&] {
      return pushAs(enKind, oPicture.get(), oSlot.get(), oBuffer.get(), ulSize, oReader.buffer(),
                    ulCapacity, oMutex);
    };
    copies();  // warm-up, as for the module: every page touched once
    for (auto _ : state) ullPackets += copies();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ulSize);
  state.SetItemsProcessed(static_cast<int64_t>(ullPackets));
}

struct tagKind {
  const char* pcName;
  Kind enKind;
};
const tagKind KINDS[] = {{"module", Kind::kModule},
                         {"floor", Kind::kFloor},
                         {"floor_inline_head", Kind::kFloorInlineHead},
                         {"memcpy", Kind::kMemcpy}};
// The placed runs compare the module with the floor only.
const tagKind PLACED_KINDS[] = {{"module", Kind::kModule}, {"floor", Kind::kFloor}};

const int64_t PUSH_SIZES[] = {1024, 4096, 16384, 65536, 262144, 1048576, LARGEST_PICTURE};
// The sizes of the goals; 64 KiB lies where the C library copies with
// `rep movsb`, 1 KiB and 2 MiB - 1 on either side of it.
const int64_t PLACED_PUSH_SIZES[] = {1024, 65536, LARGEST_PICTURE};
// After the slot grew to 2 MiB - 1: where the C library copies with
// `rep movsb`.
const int64_t GROWN_PUSH_SIZES[] = {65536};
const int64_t CAPACITIES[] = {2044, 256};

benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* pBench, double dMinTime) {
  return pBench->MinTime(dMinTime)->Unit(benchmark::kMicrosecond);
}

void registerAligned(double dMinTime) {
  for (const tagKind& stKind : KINDS) {
    auto* pBench = benchmark::RegisterBenchmark(
        (std::string("packetise/") + stKind.pcName).c_str(), packetise, stKind.enKind, false);
    timed(pBench->ArgName("cap")->UseManualTime(), dMinTime);
    for (const int64_t iCapacity : CAPACITIES) pBench->Arg(iCapacity);
  }
  for (const tagKind& stKind : KINDS) {
    auto* pBench = benchmark::RegisterBenchmark((std::string("push/") + stKind.pcName).c_str(),
                                                pushPath, stKind.enKind, false, Slot::kFitted);
    timed(pBench->ArgName("size"), dMinTime);
    for (const int64_t iSize : PUSH_SIZES) pBench->Arg(iSize);
  }
}

void registerPlaced(double dMinTime) {
  for (const tagKind& stKind : PLACED_KINDS) {
    auto* pBench = benchmark::RegisterBenchmark(
        (std::string("packetise_at/") + stKind.pcName).c_str(), packetise, stKind.enKind, true);
    timed(pBench->ArgNames({"cap", "offset"})->UseManualTime(), dMinTime);
    for (const int64_t iCapacity : CAPACITIES) {
      for (const size_t uOffset : zqbench::HOST_PAGE_OFFSETS) {
        pBench->Args({iCapacity, static_cast<int64_t>(uOffset)});
      }
    }
  }
  struct tagSlotRun {
    const char* pcPrefix;
    Slot enSlot;
    const int64_t* piSizes;
    size_t uSizes;
  };
  const tagSlotRun SLOT_RUNS[] = {
      {"push_at/", Slot::kFitted, PLACED_PUSH_SIZES, std::size(PLACED_PUSH_SIZES)},
      {"push_grown_at/", Slot::kGrown, GROWN_PUSH_SIZES, std::size(GROWN_PUSH_SIZES)}};
  for (const tagSlotRun& stRun : SLOT_RUNS) {
    for (const tagKind& stKind : PLACED_KINDS) {
      auto* pBench = benchmark::RegisterBenchmark(
          (std::string(stRun.pcPrefix) + stKind.pcName).c_str(), pushPath, stKind.enKind, true,
          stRun.enSlot);
      timed(pBench->ArgNames({"size", "offset"}), dMinTime);
      for (size_t i = 0; i < stRun.uSizes; ++i) {
        for (const size_t uOffset : zqbench::HOST_PAGE_OFFSETS) {
          pBench->Args({stRun.piSizes[i], static_cast<int64_t>(uOffset)});
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  const bool bSmoke = zqbench::smoke();
  if (!zqbench::defaultAllocator()) registerAligned(bSmoke ? 0.01 : 0.5);
  registerPlaced(bSmoke ? 0.01 : 0.2);
  return zqbench::run();
}
