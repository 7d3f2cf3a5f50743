// The instructions per packet of the module's own code and of the floor's,
// counted by callgrind rather than timed, so that a busy machine does not
// move the figure. scripts/bench runs this program as
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --callgrind-out-file=OUT bench_instructions
//
// and bench/report.py reads the dumps: one per capacity and side, named
// "module cap:C packets:N" and "floor cap:C packets:N", for the drain of
// one 2 MiB - 1 picture; and "module push:S pictures:N" and "floor push:S
// pictures:N", for N pictures of S bytes each pushed, loaded and read at
// capacity 2044. In the module's dumps the costs of functions in
// libzq_image_source.so count, in the floor's those of the floor's
// functions (zqbench::cutCopies, zqbench::pushCopies), so the C library's
// copies, ACE's lock calls and the host's loop are left out on both sides.
//
// Outside valgrind the program just runs the drains and prints the counts.
#include <stdio.h>
#include <valgrind/callgrind.h>

#include <string>

#include "bench_support.h"
#include "floor_copies.h"

namespace {

constexpr uint32_t PICTURE = PICTURE_BUF_SIZE - 1;
// The push cycle: pictures of one packet, where the work per picture shows.
constexpr uint32_t PUSHED_PICTURE = 1024;
constexpr uint32_t PUSHED_PICTURES = 1000;

void dump(const std::string& strName) {
  CALLGRIND_DUMP_STATS_AT(strName.c_str());
  printf("%s\n", strName.c_str());
}

void dump(const char* pcSide, uint32_t ulCapacity, uint64_t ullPackets) {
  dump(std::string(pcSide) + " cap:" + std::to_string(ulCapacity) +
       " packets:" + std::to_string(ullPackets));
}

void dumpPush(const char* pcSide) {
  dump(std::string(pcSide) + " push:" + std::to_string(PUSHED_PICTURE) +
       " pictures:" + std::to_string(PUSHED_PICTURES));
}

void countPushCycle(const zqbench::CBlock& pcPicture) {
  const uint32_t ulCapacity = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
  zqbench::CHostReader oReader(ulCapacity);
  {
    zqbench::CBenchPort oPort(500);
    auto pushOne = [&] {
      if (oPort->sendDataPacket(pcPicture.get(), PUSHED_PICTURE, 0) != SRC_OK) {
        zqbench::fail("sendDataPacket");
      }
      oReader.load(oPort.filter());
      oReader.drainPicture(oPort.filter());
    };
    pushOne();  // the slot's storage is allocated once, outside the count
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (uint32_t i = 0; i < PUSHED_PICTURES; ++i) pushOne();
    CALLGRIND_TOGGLE_COLLECT;
    dumpPush("module");
  }
  const zqbench::CBlock pcSlot = zqbench::allocBlock(PUSHED_PICTURE);
  const zqbench::CBlock pcBuffer = zqbench::allocBlock(PICTURE_BUF_SIZE);
  ACE_Thread_Mutex oMutex;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (uint32_t i = 0; i < PUSHED_PICTURES; ++i) {
    zqbench::pushCopies<true, true>(pcPicture.get(), pcSlot.get(), pcBuffer.get(), PUSHED_PICTURE,
                                    oReader.buffer(), ulCapacity, oMutex);
  }
  CALLGRIND_TOGGLE_COLLECT;
  dumpPush("floor");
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
  countPushCycle(pcPicture);
  return 0;
}
