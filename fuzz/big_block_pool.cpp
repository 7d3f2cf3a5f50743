// The fuzz programs stand in for the platform's ZELT_malloc and ZELT_free
// for blocks of 256 KiB and more: such blocks (the 2 MiB picture buffer of
// every open, the slots of long pictures) are kept and handed out again
// instead of being mapped and unmapped by the sanitizer's allocator each
// time, which cost most of each run. A kept block is poisoned while free,
// and so is the part of a handed-out block past the size asked for, so that
// AddressSanitizer still reports any use after free and any overrun.
// Smaller blocks go to the platform library as they are.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <vector>

#include "fuzz_support.h"
#include "zelt_platform.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZQ_FUZZ_ASAN 1
#endif
#ifdef ZQ_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint32_t POOLED_FROM = 256 * 1024;

using MallocFn = void* (*)(uint32_t, uint32_t);
using FreeFn = void (*)(void**);

struct Pool {
  std::mutex oMutex;
  std::map<size_t, std::vector<char*>> mapFree;  // by capacity
  std::map<char*, size_t> mapLent;               // block -> capacity
  MallocFn pfnMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "ZELT_malloc"));
  FreeFn pfnFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "ZELT_free"));
};

Pool& pool() {
  static Pool* s_pPool = [] {
    Pool* pPool = new Pool();
    if (pPool->pfnMalloc == nullptr || pPool->pfnFree == nullptr) {
      zqfuzz::fail("the platform's ZELT_malloc and ZELT_free are not found");
    }
    return pPool;
  }();
  return *s_pPool;
}

// Capacities are powers of two, so that a few blocks serve every size.
size_t capacityFor(uint32_t ulSize) {
  size_t uCapacity = POOLED_FROM;
  while (uCapacity < ulSize) uCapacity *= 2;
  return uCapacity;
}

}  // namespace

extern "C" void* ZELT_malloc(uint32_t ulModuleID, uint32_t ulSize) {
  Pool& oPool = pool();
  if (ulSize < POOLED_FROM) return oPool.pfnMalloc(ulModuleID, ulSize);
  const size_t uCapacity = capacityFor(ulSize);
  std::lock_guard<std::mutex> oLock(oPool.oMutex);
  std::vector<char*>& vecFree = oPool.mapFree[uCapacity];
  char* pcBlock;
  if (vecFree.empty()) {
    pcBlock = static_cast<char*>(malloc(uCapacity));
    if (pcBlock == nullptr) return nullptr;
    ASAN_POISON_MEMORY_REGION(pcBlock, uCapacity);
  } else {
    pcBlock = vecFree.back();
    vecFree.pop_back();
  }
  ASAN_UNPOISON_MEMORY_REGION(pcBlock, ulSize);
  oPool.mapLent[pcBlock] = uCapacity;
  return pcBlock;
}

extern "C" void ZELT_free(void** ppBlock) {
  Pool& oPool = pool();
  if (ppBlock == nullptr || *ppBlock == nullptr) return;
  char* pcBlock = static_cast<char*>(*ppBlock);
  {
    std::lock_guard<std::mutex> oLock(oPool.oMutex);
    auto it = oPool.mapLent.find(pcBlock);
    if (it != oPool.mapLent.end()) {
      ASAN_POISON_MEMORY_REGION(pcBlock, it->second);
      oPool.mapFree[it->second].push_back(pcBlock);
      oPool.mapLent.erase(it);
      return;
    }
  }
  oPool.pfnFree(ppBlock);
}

namespace zqfuzz {

uint64_t pooledBlocksLent() {
  Pool& oPool = pool();
  std::lock_guard<std::mutex> oLock(oPool.oMutex);
  return oPool.mapLent.size();
}

}  // namespace zqfuzz
