// copyPicture: the whole-picture copies of the queue (the host's picture
// into a slot, a slot into the picture buffer), made with ZELT_memcpy as
// fast as the C library copies the blocks where they lie.
//
// Why, measured on x86-64 with the C library's memcpy (glibc 2.36, its
// AVX-512 copy; AMD EPYC, family 26, 2.6 GHz), 64 KiB between blocks in L2
// (bench_copy_distance has the figures at each distance):
// - A copy of more than 2112 and less than 1 MiB runs as one `rep movsb`.
//   When the destination lies 1 to 63 bytes after the source, counted
//   modulo 4 KiB, its stores and the loads that follow them fall on the
//   same offsets of a page, and it runs at 0.65 to 0.8 of its speed at
//   any other distance (an earlier machine of this kind, 2.45 GHz, ran
//   such copies 17 times slower, and 31 times at 16 KiB).
// - Cut into pieces of 513 to 2112 bytes, a copy takes the library's
//   vector loop instead, which runs backwards whenever the destination
//   lies less than 256 bytes after the source (so that no load follows a
//   store at its page offset): 0.5 of the best whole copy, and forwards
//   at 0.7 otherwise. The pieces of 1536 bytes that the queue made until
//   then therefore cost a quarter of a 64 KiB push at every distance that
//   is not a multiple of 32.
// - Pieces of 512 bytes or fewer the library copies without a loop, all
//   loads before all stores: 0.75 of the best whole copy at every
//   distance, as fast as the whole copy at 1 to 63 bytes, and faster than
//   it for pictures that fit the L1 cache (16 KiB: 0.7 to 0.9 where the
//   whole copy gives 0.6 to 0.8). From 512 KiB on the whole copy is faster
//   again (768 KiB: 0.8 to 0.9 against 0.7 to 0.75).
// So pieces of 512 bytes for destinations 1 to 63 bytes after the source
// and lengths of 2113 bytes to 512 KiB, whole copies otherwise. Every piece
// keeps the distance of the whole, so pieces stay at 0.75; only moving the
// destination helps. A push can do that when its slot's block is larger
// than the picture (a slot grown by an earlier, larger picture): the
// picture then goes where the block lies at the source's page offset
// (findApartOffset), and is copied whole at the best placement. An
// exactly-sized slot has no room to move in and is copied in pieces. The
// i386 C library copies without `rep movsb` and shows no such case, so
// there the copy stays whole.
#ifndef ZQ_SOURCE_PICTURE_COPY_H_
#define ZQ_SOURCE_PICTURE_COPY_H_

#include <stdint.h>

#include "zelt_platform.h"

namespace zqcopy {

constexpr uintptr_t PAGE_MASK = 4096 - 1;
// Distances (destination minus source, modulo 4 KiB) from 1 to this, less
// one, slow a whole copy.
constexpr uintptr_t NEAR_DISTANCE_END = 64;
// The lengths copied in pieces at those distances: (2112, 512 KiB).
constexpr uint32_t REP_LENGTH_MIN = 2113;
constexpr uint32_t REP_LENGTH_END = 512 * 1024;
// The longest copy that the C library makes without a loop.
constexpr uint32_t PIECE = 512;

// Whether a copy uDistance bytes after its source (modulo a page) is one
// of the slowed ones, at any length.
inline bool isNearDistance(uintptr_t uDistance) {
  return ((uDistance & PAGE_MASK) - 1) < NEAR_DISTANCE_END - 1;  // 1 to 63; 0 wraps
}

inline bool copyInPieces(const void* pDest, const void* pSrc, uint32_t ulLen) {
#if defined(__x86_64__)
  // The length first: a one-packet push then pays a single test.
  if (ulLen - REP_LENGTH_MIN >= REP_LENGTH_END - REP_LENGTH_MIN) return false;
  return isNearDistance(reinterpret_cast<uintptr_t>(pDest) - reinterpret_cast<uintptr_t>(pSrc));
#else
  (void)pDest;
  (void)pSrc;
  (void)ulLen;
  return false;
#endif
}

// Where in a block of ulBlockSize bytes at pcBlock a picture of ulLen bytes
// from pcSrc can go so that neither its copy in nor its copy on to pcNext
// lies at a near distance: at the source's page offset, or 64 bytes
// further when the copy on would then be near (it is then 1 to 63 bytes
// before its source, which is not slowed). False when the block lacks the
// room; a slot grown by a larger picture has it.
inline bool findApartOffset(const char* pcBlock, uint32_t ulBlockSize, const char* pcSrc,
                            const char* pcNext, uint32_t ulLen, uint32_t& ulOffset) {
  const uintptr_t uBlock = reinterpret_cast<uintptr_t>(pcBlock);
  uintptr_t uOffset = (reinterpret_cast<uintptr_t>(pcSrc) - uBlock) & PAGE_MASK;
  if (isNearDistance(reinterpret_cast<uintptr_t>(pcNext) - (uBlock + uOffset))) {
    uOffset += NEAR_DISTANCE_END;
  }
  if (ulLen > ulBlockSize || uOffset > ulBlockSize - ulLen) return false;
  ulOffset = static_cast<uint32_t>(uOffset);
  return true;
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
