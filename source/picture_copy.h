// copyPicture: the whole-picture copies of the queue (the host's picture
// into a slot, a slot into the picture buffer), made with ZELT_memcpy at
// the same speed for every placement of the two blocks.
//
// Why: measured on x86-64 with the C library's memcpy (glibc 2.36, AMD EPYC
// 7003), a copy of more than 2112 bytes and less than 512 KiB runs as one
// `rep movsb`, and that runs about 17 times slower (2.9 instead of 50 GB/s
// for 64 KiB) when the destination starts 1 to 31 bytes after the source,
// counted modulo 4 KiB (the processor seems to judge overlap by the low 12
// address bits alone). Hosts often hold pictures on page
// boundaries, and the allocator hands out large blocks 16 bytes into a
// page: exactly that case. Copies of up to 2048 bytes take the vector loop,
// which runs at full speed for every distance, so a copy in that band is
// made as such pieces. Aligning the slot inside its block would need a
// larger block than the picture (slots are sized exactly) and could not
// suit every host address anyway; splitting costs one call per 2 KiB, only
// in the band.
#ifndef ZQ_SOURCE_PICTURE_COPY_H_
#define ZQ_SOURCE_PICTURE_COPY_H_

#include <stdint.h>

#include "zelt_platform.h"

namespace zqcopy {

// Distances (destination minus source, modulo 4 KiB) below this are slow;
// 32 to 63 already run at full speed, the margin is one cache line.
constexpr uintptr_t SLOW_DISTANCE_END = 64;
constexpr uintptr_t PAGE_MASK = 4096 - 1;
// Lengths a single copy takes `rep movsb` for: (2112, 512 KiB).
constexpr uint32_t SLOW_LENGTH_MIN = 2113;
constexpr uint32_t SLOW_LENGTH_END = 512 * 1024;
// The pieces: below the C library's smallest `rep movsb` threshold.
constexpr uint32_t PIECE = 2048;

inline bool isSlowCopy(const void* pDest, const void* pSrc, uint32_t ulLen) {
  const uintptr_t uDistance =
      (reinterpret_cast<uintptr_t>(pDest) - reinterpret_cast<uintptr_t>(pSrc)) & PAGE_MASK;
  return uDistance != 0 && uDistance < SLOW_DISTANCE_END && ulLen >= SLOW_LENGTH_MIN &&
         ulLen < SLOW_LENGTH_END;
}

}  // namespace zqcopy

// Copies ulLen bytes from pSrc to pDest (the blocks do not overlap).
inline void copyPicture(char* pcDest, const char* pcSrc, uint32_t ulLen) {
  if (!zqcopy::isSlowCopy(pcDest, pcSrc, ulLen)) {
    ZELT_memcpy(pcDest, pcSrc, ulLen);
    return;
  }
  uint32_t ulDone = 0;
  for (; ulLen - ulDone > zqcopy::PIECE; ulDone += zqcopy::PIECE) {
    ZELT_memcpy(pcDest + ulDone, pcSrc + ulDone, zqcopy::PIECE);
  }
  ZELT_memcpy(pcDest + ulDone, pcSrc + ulDone, ulLen - ulDone);
}

#endif  // ZQ_SOURCE_PICTURE_COPY_H_
