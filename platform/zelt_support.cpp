// The system support library of the stand-in platform: the standard library
// behind the ZELT_* calls, with allocation counters, an injectable
// allocation fault and a hook inside ZELT_msleep.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "zelt_platform.h"
#include "zq_platform_control.h"

namespace {

std::atomic<uint64_t> g_ullMallocCalls{0};
std::atomic<uint64_t> g_ullFailedCalls{0};
std::atomic<uint64_t> g_ullFreeCalls{0};
std::atomic<uint64_t> g_ullLiveBlocks{0};
std::atomic<uint64_t> g_ullBytesRequested{0};

// Pending fault: calls left before it fires, calls it lasts, error it sets.
// Checked with one relaxed load on the fast path.
std::atomic<bool> g_bFaultArmed{false};
std::mutex g_oFaultMutex;
uint32_t g_ulFaultCountdown = 0;
uint32_t g_ulFaultRepeat = 0;
int32_t g_lFaultError = 0;

// True when this call is one that the armed fault makes fail; sets errno.
bool takeInjectedFault() {
  if (!g_bFaultArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> oLock(g_oFaultMutex);
  if (g_ulFaultCountdown == 0) return false;
  if (--g_ulFaultCountdown > 0) return false;
  errno = g_lFaultError;
  if (--g_ulFaultRepeat > 0) {
    g_ulFaultCountdown = 1;
  } else {
    g_bFaultArmed.store(false, std::memory_order_relaxed);
  }
  return true;
}

// The sleep hook. Calls into it share the lock, so sleepers never wait for
// one another; zqPlatformSetSleepHook takes it alone, and so returns only
// once no call into the old hook is running.
std::atomic<bool> g_bSleepHookSet{false};
std::shared_mutex g_oSleepHookMutex;
ZqSleepHook g_pfnSleepHook = nullptr;
void* g_pSleepHookContext = nullptr;

void runSleepHook(uint32_t ulMilliseconds) {
  if (!g_bSleepHookSet.load(std::memory_order_acquire)) return;
  std::shared_lock<std::shared_mutex> oLock(g_oSleepHookMutex);
  if (g_pfnSleepHook != nullptr) g_pfnSleepHook(ulMilliseconds, g_pSleepHookContext);
}

}  // namespace

extern "C" {

void* ZELT_malloc(uint32_t /*ulModuleID*/, uint32_t ulSize) {
  g_ullMallocCalls.fetch_add(1, std::memory_order_relaxed);
  void* pBlock = nullptr;
  // A request for 0 bytes still gets a block of its own, as malloc gives.
  if (!takeInjectedFault()) pBlock = malloc(ulSize == 0 ? 1 : ulSize);
  if (pBlock == nullptr) {
    g_ullFailedCalls.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  g_ullLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  g_ullBytesRequested.fetch_add(ulSize, std::memory_order_relaxed);
  return pBlock;
}

void ZELT_free(void** ppBlock) {
  if (ppBlock == nullptr || *ppBlock == nullptr) return;
  free(*ppBlock);
  g_ullFreeCalls.fetch_add(1, std::memory_order_relaxed);
  g_ullLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

void* ZELT_memcpy(void* pDest, const void* pSrc, uint32_t ulCount) noexcept {
  return memcpy(pDest, pSrc, ulCount);
}

void* ZELT_memzero(void* pDest, uint32_t ulCount) noexcept {
  return memset(pDest, 0, ulCount);
}

int32_t ZELT_snprintf(char* pcDest, uint32_t ulSize, const char* pcFormat, ...) {
  va_list vaArgs;
  va_start(vaArgs, pcFormat);
  const int iWritten = vsnprintf(pcDest, ulSize, pcFormat, vaArgs);
  va_end(vaArgs);
  return iWritten;
}

uint32_t ZELT_strlen(const char* pcText) noexcept {
  return static_cast<uint32_t>(strlen(pcText));
}

void ZELT_msleep(uint32_t ulMilliseconds) {
  runSleepHook(ulMilliseconds);
  timespec stWait{static_cast<time_t>(ulMilliseconds / 1000),
                  static_cast<long>(ulMilliseconds % 1000) * 1000000L};
  // Sleep the whole time even when a signal interrupts.
  while (nanosleep(&stWait, &stWait) != 0 && errno == EINTR) {
  }
}

int32_t ZELT_getlasterr(void) { return errno; }

}  // extern "C"

tagZqAllocStats zqPlatformAllocStats() {
  return {g_ullMallocCalls.load(), g_ullFailedCalls.load(),
          g_ullFreeCalls.load(), g_ullLiveBlocks.load(),
          g_ullBytesRequested.load()};
}

void zqPlatformFailMalloc(uint32_t ulNth, int32_t lError, uint32_t ulRepeat) {
  std::lock_guard<std::mutex> oLock(g_oFaultMutex);
  g_ulFaultCountdown = ulNth;
  g_ulFaultRepeat = ulRepeat == 0 ? 1 : ulRepeat;
  g_lFaultError = lError;
  g_bFaultArmed.store(ulNth != 0, std::memory_order_relaxed);
}

void zqPlatformSetSleepHook(ZqSleepHook pfnHook, void* pContext) {
  std::unique_lock<std::shared_mutex> oLock(g_oSleepHookMutex);
  g_pfnSleepHook = pfnHook;
  g_pSleepHookContext = pContext;
  g_bSleepHookSet.store(pfnHook != nullptr, std::memory_order_release);
}
