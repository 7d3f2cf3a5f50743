// The queue's whole-picture copy beside the other ways of making it with
// ZELT_memcpy, at the distances that decide how fast the C library copies:
// the destination D bytes after the source, counted modulo 4 KiB.
//
//   copy_at/CANDIDATE/size:N/distance:D
//
//   whole                one call
//   pieces_1536          calls of 1536 bytes, first to last: the queue's
//                        copy until now, the C library's vector loop
//   pieces_1536_reverse  the same, last piece first: no piece loads from
//                        the page offsets that the piece before it stored
//   pieces_512           calls of 512 bytes, first to last: the longest
//                        copy the C library makes without a loop
//   pieces_512_reverse   the same, last piece first
//   pieces_256           calls of 256 bytes, first to last
//   module               copyPicture, as the queue copies
//
// The source starts on a page boundary, as a host's mapped or page-aligned
// picture does; distance 0 is the placement the floor of bench_copy gives
// its own copies, and the one a push into a grown slot moves its picture
// to (findApartOffset), which no way of cutting the copy can match. The
// blocks stay in the caches, as in a push of that size.
#include <stdint.h>

#include <string>

#include "bench_support.h"
#include "filter/picture_copy.h"
#include "zelt_platform.h"

namespace {

using zqbench::CPlacedBlock;

using PFN_Copy = void (*)(char*, const char*, uint32_t);

template <uint32_t ulPiece>
void piecesForward(char* pcDest, const char* pcSrc, uint32_t ulLen) {
  uint32_t ulDone = 0;
  for (; ulLen - ulDone > ulPiece; ulDone += ulPiece) {
    ZELT_memcpy(pcDest + ulDone, pcSrc + ulDone, ulPiece);
  }
  ZELT_memcpy(pcDest + ulDone, pcSrc + ulDone, ulLen - ulDone);
}

template <uint32_t ulPiece>
void piecesReverse(char* pcDest, const char* pcSrc, uint32_t ulLen) {
  uint32_t ulEnd = ulLen;
  for (; ulEnd > ulPiece; ulEnd -= ulPiece) {
    ZELT_memcpy(pcDest + ulEnd - ulPiece, pcSrc + ulEnd - ulPiece, ulPiece);
  }
  ZELT_memcpy(pcDest, pcSrc, ulEnd);
}

void whole(char* pcDest, const char* pcSrc, uint32_t ulLen) { ZELT_memcpy(pcDest, pcSrc, ulLen); }

struct tagCandidate {
  const char* pcName;
  PFN_Copy pfnCopy;
};
const tagCandidate CANDIDATES[] = {{"whole", whole},
                                   {"pieces_1536", piecesForward<1536>},
                                   {"pieces_1536_reverse", piecesReverse<1536>},
                                   {"pieces_512", piecesForward<512>},
                                   {"pieces_512_reverse", piecesReverse<512>},
                                   {"pieces_256", piecesForward<256>},
                                   {"module", copyPicture}};

// 16 KiB fits the L1 cache; 64 KiB is the goals' size; 768 KiB lies above
// the bound of the copy in pieces, where the C library still uses
// `rep movsb` on this machine.
const int64_t SIZES[] = {16384, 65536, 786432};
const int64_t DISTANCES[] = {0, 1, 16, 31, 32, 63, 64, 2056, 4095};

void copyAt(benchmark::State& state, PFN_Copy pfnCopy) {
  const uint32_t ulSize = static_cast<uint32_t>(state.range(0));
  const size_t uDistance = static_cast<size_t>(state.range(1));
  const CPlacedBlock oSource(ulSize, 0);
  const CPlacedBlock oDest(ulSize, uDistance);
  zqbench::fillPicture(oSource.get(), ulSize);
  pfnCopy(oDest.get(), oSource.get(), ulSize);  // every page touched once
  for (auto _ : state) {
    pfnCopy(oDest.get(), oSource.get(), ulSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ulSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  const double dMinTime = zqbench::smoke() ? 0.001 : 0.05;
  for (const tagCandidate& stCandidate : CANDIDATES) {
    auto* pBench = benchmark::RegisterBenchmark(
        (std::string("copy_at/") + stCandidate.pcName).c_str(), copyAt, stCandidate.pfnCopy);
    pBench->ArgNames({"size", "distance"})->MinTime(dMinTime)->Unit(benchmark::kNanosecond);
    for (const int64_t iSize : SIZES) {
      for (const int64_t iDistance : DISTANCES) pBench->Args({iSize, iDistance});
    }
  }
  return zqbench::run();
}
