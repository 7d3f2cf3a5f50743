/*
 * Parses the benchmark programs' own switches, settles where malloc places blocks, and supplies
 * the ports, packet buffers, pictures and clocks that the measurements use. initialize() has to
 * run first: it sets the allocator before it touches the module, and run() comes after it. A
 * CBenchPort then opens a port on that module and a CHostReader pulls packets out of it into one
 * reused buffer. Most helpers end in fail() on a result they do not expect, which aborts the
 * process, while openForUrls() reports false and residentBytes() gives 0.
 */
#include "bench_support.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "module_loader.h"

namespace zqbench {

namespace {
bool g_bSmoke = false;
bool g_bDefaultAllocator = false;
constexpr size_t PAGE = 4096;
}  // namespace

bool smoke() { return g_bSmoke; }
bool defaultAllocator() { return g_bDefaultAllocator; }

// Compacts argv in place: iOut trails i, so kept arguments slide down over the removed ones and
// argv[0] stays. {prog, --smoke, --x} becomes {prog, --x} with a count of 2. When --allocator is
// given twice, the last one wins.
bool initialize(int* pArgc, char** argv) {
  int iOut = 1;
  for (int i = 1; i < *pArgc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      g_bSmoke = true;
    } else if (strcmp(argv[i], "--allocator=default") == 0) {
      g_bDefaultAllocator = true;
    } else if (strcmp(argv[i], "--allocator=page") == 0) {
      g_bDefaultAllocator = false;
    } else {
      argv[iOut++] = argv[i];
    }
  }
  *pArgc = iOut;
  // Every block of a page or more gets pages of its own, so it starts 16
  // bytes into a page: the module's blocks, the baselines' and the host's
  // alike, for the whole run. On the heap, neighbours a multiple of 4 KiB
  // plus a few bytes apart make memcpy several times slower by chance (the
  // processor takes a load for a store 4 KiB away); glibc would also move
  // its threshold after the first large free. With --allocator=default the
  // module's blocks land where a host's allocator puts them.
  if (!g_bDefaultAllocator) mallopt(M_MMAP_THRESHOLD, ALIGNED_BLOCK_MIN);
  // Called after mallopt, so that blocks allocated on the way already follow the threshold, and
  // before any benchmark is timed.
  zqtest::module();
  benchmark::Initialize(pArgc, argv);
  return !benchmark::ReportUnrecognizedArguments(*pArgc, argv);
}

int run() {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

CBlock allocBlock(size_t uSize) {
  // malloc(0) may return null, which would pass for running out of memory; asking for one byte
  // keeps null meaning failure.
  char* pcBlock = static_cast<char*>(std::malloc(uSize == 0 ? 1 : uSize));
  if (pcBlock == nullptr) fail("out of memory");
  return CBlock(pcBlock);
}

void fillPicture(char* pcPicture, size_t uSize) {
  // The low byte of i * 131 repeats every 256 bytes; i >> 9 shifts the pattern by one every 512,
  // so neighbouring stretches differ. Byte 0 is 0, byte 512 is 1.
  for (size_t i = 0; i < uSize; ++i) pcPicture[i] = static_cast<char>(i * 131 + (i >> 9));
}

CBlock makePicture(size_t uSize) {
  CBlock pcPicture = allocBlock(uSize);
  fillPicture(pcPicture.get(), uSize);
  return pcPicture;
}

CPlacedBlock::CPlacedBlock(size_t uSize, size_t uPageOffset) : m_pcBase(), m_pcStart(nullptr) {
  const size_t uOffset = uPageOffset % PAGE;
  // aligned_alloc wants a multiple of the alignment, so offset plus size is rounded up to whole
  // pages. 4096 bytes at offset 16 take (16 + 4096 + 4095) / 4096 * 4096 = 8192.
  const size_t uWhole = (uOffset + std::max<size_t>(uSize, 1) + PAGE - 1) / PAGE * PAGE;
  m_pcBase.reset(static_cast<char*>(aligned_alloc(PAGE, uWhole)));
  if (!m_pcBase) fail("out of memory");
  m_pcStart = m_pcBase.get() + uOffset;
}

// Relies on m_pcBase being declared before m_pcStart: members initialise in that order, so the
// start is read after the block has moved in.
CPlacedBlock::CPlacedBlock(CBlock pcBlock) : m_pcBase(std::move(pcBlock)), m_pcStart(m_pcBase.get()) {}

CBenchPort::CBenchPort(uint32_t ulPortID)
    : m_ulPortID(ulPortID), m_pFilter(zqtest::module().createSourceFilter(ulPortID, "bench")) {
  if (m_pFilter == nullptr) fail("createSourceFilter failed");
  if (m_pFilter->openDestSource() != SRC_OK) fail("openDestSource failed");
}

CBenchPort::~CBenchPort() { zqtest::module().deleteSourceFilter(m_ulPortID); }

// The block may be larger than the capacity, but read() still announces the capacity asked for:
// 1000 gets a 4096-byte block and is offered as 1000.
CHostReader::CHostReader(uint32_t ulCapacity)
    : m_ulCapacity(ulCapacity),
      m_oBuffer(allocBlock(std::max<size_t>(ulCapacity, ALIGNED_BLOCK_MIN))),
      m_stPacket() {
  // Set once, as the block never moves. The length is set again before each read, because the read
  // leaves the packet's own length there.
  m_stPacket.setBufferAddr(buffer());
}

CHostReader::CHostReader(uint32_t ulCapacity, size_t uPageOffset)
    : m_ulCapacity(ulCapacity), m_oBuffer(ulCapacity, uPageOffset), m_stPacket() {
  m_stPacket.setBufferAddr(buffer());
}

uint64_t CHostReader::drainPicture(CISourceFilter* pFilter) {
  uint64_t ullPackets = 0;
  for (;;) {
    const uint32_t ulResult = read(pFilter);
    if (ulResult != SRC_OK) fail("readDataPacket gave " + std::to_string(ulResult) + " mid-picture");
    ++ullPackets;
    if (lastPacket()) return ullPackets;
  }
}

void CHostReader::load(CISourceFilter* pFilter) {
  const uint32_t ulResult = read(pFilter);
  if (ulResult != SRC_ERR_NO_PACKET) {
    fail("loading call gave " + std::to_string(ulResult));
  }
}

// Division rounded up: with a room of 1000, 2500 bytes give 3499 / 1000 = 3 packets, and 0 bytes
// give 0. ulCapacity must exceed PACKET_HEAD_LEN, since the subtraction is unsigned.
uint64_t packetsFor(uint64_t ullSize, uint32_t ulCapacity) {
  const uint64_t ullRoom = std::min<uint64_t>(ulCapacity - PACKET_HEAD_LEN, MAX_PACKET_PAYLOAD);
  return (ullSize + ullRoom - 1) / ullRoom;
}

zqtest::CModule& moduleAt(const std::string& strPath) {
  // The lambda runs once, during the first call, so only that call's path counts.
  static zqtest::CModule* s_pModule = [&strPath] {
    zqtest::CModule* pModule = new zqtest::CModule(
        strPath.empty() ? zqtest::defaultModulePath() : strPath.c_str(), false);
    if (pModule->GloalFilterInital() != SRC_OK) fail("GloalFilterInital");
    return pModule;
  }();
  return *s_pModule;
}

uint64_t residentBytes() {
  FILE* pFile = fopen("/proc/self/statm", "r");
  if (pFile == nullptr) return 0;
  unsigned long ulSize = 0, ulResident = 0;
  const int iRead = fscanf(pFile, "%lu %lu", &ulSize, &ulResident);
  fclose(pFile);
  // The second field of statm counts resident pages, hence the page size.
  return iRead == 2 ? static_cast<uint64_t>(ulResident) * sysconf(_SC_PAGESIZE) : 0;
}

uint64_t threadCpuNs() {
  timespec stNow{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stNow);
  return static_cast<uint64_t>(stNow.tv_sec) * 1000000000ull + stNow.tv_nsec;
}

void fail(const std::string& strWhat) {
  fprintf(stderr, "benchmark failed: %s\n", strWhat.c_str());
  abort();
}

std::string cameraPicture(uint32_t ulBytes, uint32_t k) {
  std::string strPicture(ulBytes + k * 613, '\0');
  uint32_t ulState = 0x9E3779B9u * (k + 1);
  for (char& c : strPicture) {
    // A linear congruential step modulo 2^32; the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    ulState = ulState * 1664525u + 1013904223u;
    c = static_cast<char>(ulState >> 24);
  }
  strPicture[0] = static_cast<char>(0xFF);
  strPicture[1] = static_cast<char>(0xD8);
  strPicture[strPicture.size() - 2] = static_cast<char>(0xFF);
  strPicture[strPicture.size() - 1] = static_cast<char>(0xD9);
  return strPicture;
}

bool openForUrls(CISourceFilter* pFilter, CHostReader& oReader) {
  if (pFilter == nullptr || pFilter->openDestSource() != SRC_OK) return false;
  const char acFirst[16] = "first picture";
  if (pFilter->sendDataPacket(acFirst, sizeof(acFirst), 0) != SRC_OK) return false;
  // A read may give no packet yet, as the loading call does, so up to four are tried. lastPacket()
  // is asked only after SRC_OK, when the buffer holds a fresh header.
  for (int i = 0; i < 4; ++i) {
    if (oReader.read(pFilter) == SRC_OK && oReader.lastPacket()) return true;
  }
  return false;
}

}  // namespace zqbench
