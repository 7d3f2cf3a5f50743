// copyPicture: the whole-picture copies of the queue (the host's picture
// into a slot, a slot into the picture buffer), made with ZELT_memcpy at
// the same speed for every placement of the two blocks.
//
// Why, measured on x86-64 with the C library's memcpy (glibc 2.36, AMD
// EPYC): a copy of more than 2112 bytes and less than 512 KiB runs as one
// `rep movsb`, which is at full speed only when the destination lies a
// multiple of 32 bytes from the source, counted modulo 4 KiB. At 1 to 31
// bytes after it (a host picture on a page boundary, a slot that the
// allocator placed 16 bytes into a page) it runs 17 times slower for 64 KiB
// and 31 times for 16 KiB; at other distances 1.1 and 1.4 times. Pieces of
// 1536 bytes take the library's vector loop instead: within 1% of the best
// whole copy for 64 KiB at every distance, and 2 to 27% over it for 16 KiB
// (one call per piece). Pieces of exactly 2048 bytes ran 6 to 11% slower.
// Aligning the slot inside its block could not help: slots are sized
// exactly, and the host's picture can start anywhere. The i386 C library
// copies without `rep movsb` and shows no such case, so there the copy
// stays whole.
#ifndef ZQ_SOURCE_PICTURE_COPY_H_
#define ZQ_SOURCE_PICTURE_COPY_H_

#include <stdint.h>

#include "zelt_platform.h"

namespace zqcopy {

constexpr uintptr_t PAGE_MASK = 4096 - 1;
// Distances (destination minus source, modulo 4 KiB) that are multiples of
// this are copied whole at full speed.
constexpr uintptr_t FAST_DISTANCE = 32;
// Lengths that a single copy takes `rep movsb` for: (2112, 512 KiB).
constexpr uint32_t REP_LENGTH_MIN = 2113;
constexpr uint32_t REP_LENGTH_END = 512 * 1024;
// Below the C library's smallest `rep movsb` threshold (2048).
constexpr uint32_t PIECE = 1536;

inline bool copyInPieces(const void* pDest, const void* pSrc, uint32_t ulLen) {
#if defined(__x86_64__)
  const uintptr_t uDistance =
      (reinterpret_cast<uintptr_t>(pDest) - reinterpret_cast<uintptr_t>(pSrc)) & PAGE_MASK;
  return uDistance % FAST_DISTANCE != 0 && ulLen >= REP_LENGTH_MIN && ulLen < REP_LENGTH_END;
#else
  (void)pDest;
  (void)pSrc;
  (void)ulLen;
  return false;
#endif
}

// Out of line, so that the callers' whole copies stay one plain call.
__attribute__((noinline)) inline void copyPieces(char* pcDest, const char* pcSrc, uint32_t ulLen) {
  uint32_t ulDone = 0;
  for (; ulLen - ulDone > PIECE; ulDone += PIECE) {
    ZELT_memcpy(pcDest + ulDone, pcSrc + ulDone, PIECE);
  }
  ZELT_memcpy(pcDest + ulDone, pcSrc + ulDone, ulLen - ulDone);
}

}  // namespace zqcopy

// Copies ulLen bytes from pSrc to pDest (the blocks do not overlap).
inline void copyPicture(char* pcDest, const char* pcSrc, uint32_t ulLen) {
  if (__builtin_expect(zqcopy::copyInPieces(pcDest, pcSrc, ulLen), 0)) {
    zqcopy::copyPieces(pcDest, pcSrc, ulLen);
  } else {
    ZELT_memcpy(pcDest, pcSrc, ulLen);
  }
}

#endif  // ZQ_SOURCE_PICTURE_COPY_H_
