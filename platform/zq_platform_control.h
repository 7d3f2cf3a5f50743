// Controls of the stand-in host platform (libzq_platform.so) for tests,
// benchmarks and the host program. A real host platform has none of these,
// and the module never calls them.
//
// All controls are safe to call from any thread.
#ifndef ZQ_PLATFORM_ZQ_PLATFORM_CONTROL_H_
#define ZQ_PLATFORM_ZQ_PLATFORM_CONTROL_H_

#include <stdint.h>

#include <string>

#include "zelt_platform.h"

// One CZQWriteLog::writeLog call, all six fields plus the formatted text.
struct tagZqLogRecord {
  tagZqLogLevel enLevel;
  uint32_t ulErrorCode;
  uint32_t ulModuleID;
  std::string strFileName;
  uint32_t ulLine;
  std::string strFormat;
  std::string strText;
};

// Receives every log call, whatever the threshold, on the calling thread.
// The sink must be thread-safe itself.
using ZqLogSink = void (*)(const tagZqLogRecord& stRecord, void* pContext);

// Installs a sink (null removes it). Returns after any call into the old
// sink has finished.
void zqPlatformSetLogSink(ZqLogSink pfnSink, void* pContext);

// Lines below this level are not written to stderr; LOG_LEVEL_ERROR + 1
// silences stderr. The default is LOG_LEVEL_INFO, or the environment
// variable ZQ_LOG_LEVEL (debug, info, warn, error, off, or 1-5).
void zqPlatformSetLogThreshold(int iLevel);
int zqPlatformLogThreshold();

// Parses "debug", "info", "warn", "error", "off" or a digit 1-5; returns -1
// for anything else.
int zqPlatformParseLogLevel(const char* pcText);

struct tagZqAllocStats {
  uint64_t ullMallocCalls;  // every ZELT_malloc call, failed ones included
  uint64_t ullFailedCalls;  // calls that returned null
  uint64_t ullFreeCalls;    // ZELT_free calls that released a block
  uint64_t ullLiveBlocks;   // blocks handed out and not yet freed
  uint64_t ullBytesRequested;  // sum of the sizes of successful calls
};
tagZqAllocStats zqPlatformAllocStats();

// Makes the ulNth ZELT_malloc call from now (1 = the next one), and the
// ulRepeat - 1 calls after it, return null with ZELT_getlasterr() giving
// lError. ulNth 0 cancels a pending fault.
void zqPlatformFailMalloc(uint32_t ulNth, int32_t lError, uint32_t ulRepeat = 1);

// Runs on the calling thread inside every ZELT_msleep call, before the
// sleep: a test can act while the module waits, whatever the machine's
// timing. The hook must be thread-safe itself.
using ZqSleepHook = void (*)(uint32_t ulMilliseconds, void* pContext);

// Installs a hook (null removes it). Returns after any call into the old
// hook has finished.
void zqPlatformSetSleepHook(ZqSleepHook pfnHook, void* pContext);

#endif  // ZQ_PLATFORM_ZQ_PLATFORM_CONTROL_H_
