// The instructions per packet of the module's own code and of the floor's,
// counted by callgrind rather than timed, so that a busy machine does not
// move the figure. scripts/bench runs this program as
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --callgrind-out-file=OUT bench_instructions
//
// and bench/report.py reads the dumps: one per capacity and side, named
// "module cap:C packets:N" and "floor cap:C packets:N". Only the drain of
// one 2 MiB - 1 picture is collected; in the module's dumps the costs of
// functions in libzq_image_source.so count, in the floor's those of the
// floor's function (zqbench::cutCopies), so the C library's copies, ACE's
// lock calls and the host's loop are left out on both sides.
//
// Outside valgrind the program just runs the drains and prints the counts.
#include <stdio.h>
#include <valgrind/callgrind.h>

#include <string>

#include "bench_support.h"
#include "floor_copies.h"

namespace {

constexpr uint32_t PICTURE = PICTURE_BUF_SIZE - 1;

void dump(const char* pcSide, uint32_t ulCapacity, uint64_t ullPackets) {
  const std::string strName = std::string(pcSide) + " cap:" + std::to_string(ulCapacity) +
                              " packets:" + std::to_string(ullPackets);
  CALLGRIND_DUMP_STATS_AT(strName.c_str());
  printf("%s\n", strName.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  const zqbench::CBlock pcPicture = zqbench::makePicture(PICTURE);
  for (const uint32_t ulCapacity : {256u, 2044u}) {
    zqbench::CHostReader oReader(ulCapacity);
    {
      zqbench::CBenchPort oPort(300 + ulCapacity);
      if (oPort->sendDataPacket(pcPicture.get(), PICTURE, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;
      const uint64_t ullPackets = oReader.drainPicture(oPort.filter());
      CALLGRIND_TOGGLE_COLLECT;
      dump("module", ulCapacity, ullPackets);
    }
    const zqbench::CBlock pcBuffer = zqbench::allocBlock(PICTURE_BUF_SIZE);
    zqbench::copyBlock(pcBuffer.get(), pcPicture.get(), PICTURE);
    ACE_Thread_Mutex oMutex;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const uint64_t ullPackets = zqbench::cutCopies<true, true>(
        pcBuffer.get(), PICTURE, oReader.buffer(), ulCapacity, oMutex);
    CALLGRIND_TOGGLE_COLLECT;
    dump("floor", ulCapacity, ullPackets);
  }
  return 0;
}
