// Shared by the benchmark programs: the module loaded as a host loads it,
// one open port per object, host-style packet buffers, blocks placed at a
// chosen page offset, the --smoke switch that shrinks every run to a few
// iterations and the --allocator switch.
#ifndef ZQ_BENCH_BENCH_SUPPORT_H_
#define ZQ_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "module_loader.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

namespace zqbench {

// True when the program was started with --smoke.
bool smoke();

// True when the program was started with --allocator=default: the
// process's allocator keeps its own behaviour (no mallopt), as in a host.
bool defaultAllocator();

// Strips --smoke and --allocator=default|page from argv, fixes the
// allocator's behaviour (below) unless told not to, then hands the rest to
// Google Benchmark. Returns false on bad arguments.
bool initialize(int* pArgc, char** argv);

// Runs the registered benchmarks; the program's exit code.
int run();

// Blocks from this size up get pages of their own (see initialize).
constexpr size_t ALIGNED_BLOCK_MIN = 4096;

// A block from malloc, as ZELT_malloc hands the module its blocks: buffers
// of the baselines and the host get the same alignment as the module's.
struct CFreeDeleter {
  void operator()(char* pcBlock) const { std::free(pcBlock); }
};
using CBlock = std::unique_ptr<char[], CFreeDeleter>;
CBlock allocBlock(size_t uSize);

// A picture of uSize bytes of a fixed pattern, in a malloc'd block.
CBlock makePicture(size_t uSize);
void fillPicture(char* pcPicture, size_t uSize);

// A block of uSize bytes that starts uPageOffset bytes into a page,
// whatever the allocator does: how a host may hold a picture (a mapped
// file, a large aligned buffer, a struct around it).
class CPlacedBlock {
 public:
  CPlacedBlock(size_t uSize, size_t uPageOffset);
  // A block from malloc, wherever the allocator placed it.
  explicit CPlacedBlock(CBlock pcBlock);
  char* get() const { return m_pcStart; }

 private:
  CBlock m_pcBase;
  char* m_pcStart;
};

// The page offsets at which the benchmarks place host pictures and
// buffers: a page boundary, odd, the allocator's usual 16, a cache line,
// and half a page plus 8.
constexpr size_t HOST_PAGE_OFFSETS[] = {0, 1, 16, 64, 2056};

// One port of the module, created and opened, deleted on destruction.
class CBenchPort {
 public:
  explicit CBenchPort(uint32_t ulPortID);
  ~CBenchPort();
  CBenchPort(const CBenchPort&) = delete;
  CBenchPort& operator=(const CBenchPort&) = delete;

  CISourceFilter* operator->() const { return m_pFilter; }
  CISourceFilter* filter() const { return m_pFilter; }

 private:
  uint32_t m_ulPortID;
  CISourceFilter* m_pFilter;
};

// The host's side of readDataPacket: a descriptor and a reused packet
// buffer of the given capacity, in a block of at least a page so that it
// is aligned like the picture buffer it is copied from; or, given a page
// offset, at that offset.
class CHostReader {
 public:
  explicit CHostReader(uint32_t ulCapacity);
  CHostReader(uint32_t ulCapacity, size_t uPageOffset);

  // One readDataPacket call with the full capacity.
  uint32_t read(CISourceFilter* pFilter) {
    m_stPacket.setBufferLen(m_ulCapacity);
    return pFilter->readDataPacket(&m_stPacket);
  }
  // The packet's length after a read that returned SRC_OK.
  uint32_t packetLength() const { return m_stPacket.getBufferLen(); }
  bool lastPacket() const {
    return (static_cast<uint8_t>(buffer()[8]) & PACKET_LAST_MASK) != 0;
  }
  // Reads until the last packet of the current picture; the packet count.
  // Aborts on any result but SRC_OK.
  uint64_t drainPicture(CISourceFilter* pFilter);
  // One loading call: must return SRC_ERR_NO_PACKET.
  void load(CISourceFilter* pFilter);

  char* buffer() const { return m_oBuffer.get(); }
  uint32_t capacity() const { return m_ulCapacity; }

 private:
  uint32_t m_ulCapacity;
  CPlacedBlock m_oBuffer;
  CDataPacket m_stPacket;
};

// Picture k of a camera fleet: ulBytes + k * 613 bytes, the markers of a
// JPEG around bytes that no two pictures share at the same place.
std::string cameraPicture(uint32_t ulBytes, uint32_t k);

// Opens pFilter and gives its queue a first small picture, read out whole
// through oReader: a filter reads no URL before its queue has held one, as
// a host's first picture. False when either fails.
bool openForUrls(CISourceFilter* pFilter, CHostReader& oReader);

// Packets a picture of ulSize bytes takes at capacity ulCapacity.
uint64_t packetsFor(uint64_t ullSize, uint32_t ulCapacity);

// The module for programs that take --module=PATH: the one at pcPath
// ("" for the build's own), loaded on the first call, libcurl initialised,
// kept until the process ends. Later calls return it whatever they pass.
zqtest::CModule& moduleAt(const std::string& strPath);

// Resident set of the process, bytes.
uint64_t residentBytes();
// CPU time of the calling thread, nanoseconds.
uint64_t threadCpuNs();

[[noreturn]] void fail(const std::string& strWhat);

}  // namespace zqbench

#endif  // ZQ_BENCH_BENCH_SUPPORT_H_
