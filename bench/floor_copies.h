// The baselines' copies, shared by the timed benchmarks (bench_copy) and the
// instruction count (bench_instructions): the same bytes the module copies,
// with (bLock) one uncontended ACE_Guard per locked step, which any filter
// with this locking needs, and with (bPlatform) every copy made through
// ZELT_memcpy as the packet format has it made; without bPlatform the
// 20-byte header is copied inline, the cheapest way, and the rest with the
// C library's memcpy.
//
// Out of line, so that callgrind can count a floor's own instructions by
// function; one call per picture costs nothing measurable.
#ifndef ZQ_BENCH_FLOOR_COPIES_H_
#define ZQ_BENCH_FLOOR_COPIES_H_

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>

#include "bench_support.h"
#include "zelt_platform.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

namespace zqbench {

// The C library's memcpy, called, never expanded inline: for a length it
// cannot see, GCC otherwise emits rep movsq, which is slower than the
// library's vector copy that the module's copies end in.
inline void* (*volatile g_pfnLibcMemcpy)(void*, const void*, size_t) = memcpy;
inline void copyBlock(void* pDest, const void* pSrc, size_t uLen) {
  g_pfnLibcMemcpy(pDest, pSrc, uLen);
}

// The header template the baselines copy, as the module keeps one.
inline tagImagePacketHead baselineHead() {
  tagImagePacketHead stHead{};
  stHead.ucHeadCode = PACKET_HEAD_CODE;
  stHead.setPacketCode(PACKET_CODE_IMAGE);
  return stHead;
}

// Cuts ulSize bytes at pcPicture into packets of capacity ulCapacity, one
// reused packet buffer. Returns the packet count.
template <bool bLock, bool bPlatform>
__attribute__((noinline)) uint64_t cutCopies(const char* pcPicture, uint32_t ulSize,
                                             char* pcPacket, uint32_t ulCapacity,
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
      if (!oGuard.locked()) fail("baseline lock");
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
template <bool bLock, bool bPlatform>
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
    if (!oGuard.locked()) fail("baseline lock");
    copy();
  } else {
    copy();
  }
  benchmark::ClobberMemory();
}

// The push path's three copies (into the slot, into the picture buffer,
// out in packets). Returns the packet count.
template <bool bLock, bool bPlatform>
__attribute__((noinline)) uint64_t pushCopies(const char* pcPicture, char* pcSlot, char* pcBuffer, uint32_t ulSize,
                    char* pcPacket, uint32_t ulCapacity, ACE_Thread_Mutex& oMutex) {
  blockCopy<bLock, bPlatform>(pcSlot, pcPicture, ulSize, oMutex);
  blockCopy<bLock, bPlatform>(pcBuffer, pcSlot, ulSize, oMutex);
  return cutCopies<bLock, bPlatform>(pcBuffer, ulSize, pcPacket, ulCapacity, oMutex);
}

}  // namespace zqbench

#endif  // ZQ_BENCH_FLOOR_COPIES_H_
