// The logging service of the stand-in platform: one readable line per call
// on stderr, above a level threshold, and an optional sink that sees every
// call with all its fields.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "zelt_platform.h"
#include "zq_platform_control.h"

namespace {

// One above the highest level writeLog is normally given, so its "level >= threshold" test then
// fails for errors too and nothing goes to stderr. A sink still gets every call.
constexpr int LOG_LEVEL_OFF = LOG_LEVEL_ERROR + 1;

// getenv gives null when the variable is unset, and the parser answers -1 for null as for an
// unknown word, so both cases end at LOG_LEVEL_INFO.
int thresholdFromEnvironment() {
  const int iLevel = zqPlatformParseLogLevel(getenv("ZQ_LOG_LEVEL"));
  return iLevel < 0 ? LOG_LEVEL_INFO : iLevel;
}

// A function-local static is initialised once, on first use, even with several threads calling.
// The environment is therefore read at the first log or threshold call; a later change of the
// variable has no effect.
std::atomic<int>& threshold() {
  static std::atomic<int> s_iThreshold{thresholdFromEnvironment()};
  return s_iThreshold;
}

// The sink is read under a mutex so that zqPlatformSetLogSink can promise
// that no call into an old sink is still running when it returns.
std::mutex g_oSinkMutex;
ZqLogSink g_pfnSink = nullptr;
void* g_pSinkContext = nullptr;
// Lets writeLog skip the mutex and the formatting when no sink is set. It is only a hint: the
// pointer itself is looked at again under g_oSinkMutex.
std::atomic<bool> g_bSinkSet{false};

const char* levelName(int iLevel) {
  switch (iLevel) {
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARN: return "WARN";
    case LOG_LEVEL_ERROR: return "ERROR";
    default: return "LEVEL?";
  }
}

// Formats at most twice: first into a stack buffer, then, when the text is too long, into a string
// of the exact size. The first pass uses a copy because vsnprintf consumes its argument list and
// the second pass needs vaArgs unread. A format error gives an empty string.
std::string formatText(const char* pcFormat, va_list vaArgs) {
  va_list vaCopy;
  va_copy(vaCopy, vaArgs);
  char acSmall[512];
  const int iLen = vsnprintf(acSmall, sizeof(acSmall), pcFormat, vaCopy);
  va_end(vaCopy);
  if (iLen < 0) return std::string();
  // iLen does not count the terminator: 511 characters still fit in 512 bytes, while 512 take the
  // long way with a buffer of 513 that is then cut back to 512.
  if (static_cast<size_t>(iLen) < sizeof(acSmall)) return std::string(acSmall, iLen);
  std::string strText(static_cast<size_t>(iLen) + 1, '\0');
  vsnprintf(&strText[0], strText.size(), pcFormat, vaArgs);
  strText.resize(static_cast<size_t>(iLen));
  return strText;
}

void writeLine(tagZqLogLevel enLevel, uint32_t ulErrorCode, uint32_t ulModuleID,
               const char* pcFileName, uint32_t ulLine, const std::string& strText) {
  timeval stNow;
  gettimeofday(&stNow, nullptr);
  tm stLocal;
  localtime_r(&stNow.tv_sec, &stLocal);
  char acStamp[32];
  strftime(acStamp, sizeof(acStamp), "%Y-%m-%d %H:%M:%S", &stLocal);
  // One fprintf per line: stderr is unbuffered, so concurrent lines do not
  // interleave within a line.
  fprintf(stderr, "%s.%03ld %-5s code=%lu module=0x%lx %s:%lu %s\n", acStamp,
          static_cast<long>(stNow.tv_usec / 1000), levelName(enLevel),
          static_cast<unsigned long>(ulErrorCode),
          static_cast<unsigned long>(ulModuleID),
          pcFileName ? pcFileName : "?", static_cast<unsigned long>(ulLine),
          strText.c_str());
}

}  // namespace

void CZQWriteLog::writeLog(tagZqLogLevel enLevel, uint32_t ulErrorCode,
                           uint32_t ulModuleID, const char* pcFileName,
                           uint32_t ulLine, const char* pcFormat, ...) {
  const bool bToStderr = static_cast<int>(enLevel) >= threshold().load(std::memory_order_relaxed);
  const bool bToSink = g_bSinkSet.load(std::memory_order_acquire);
  // Leaves before any formatting, so a call that nobody receives costs only two atomic loads.
  if (!bToStderr && !bToSink) return;

  va_list vaArgs;
  va_start(vaArgs, pcFormat);
  const std::string strText = pcFormat ? formatText(pcFormat, vaArgs) : std::string();
  va_end(vaArgs);

  if (bToStderr) writeLine(enLevel, ulErrorCode, ulModuleID, pcFileName, ulLine, strText);
  if (bToSink) {
    // The sink runs with this mutex held, so calls into it come one at a time. It must not call
    // writeLog or zqPlatformSetLogSink itself: both would lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> oLock(g_oSinkMutex);
    // The sink may have been removed between the load of g_bSinkSet and the lock.
    if (g_pfnSink != nullptr) {
      const tagZqLogRecord stRecord{enLevel, ulErrorCode, ulModuleID,
                                    pcFileName ? pcFileName : "", ulLine,
                                    pcFormat ? pcFormat : "", strText};
      g_pfnSink(stRecord, g_pSinkContext);
    }
  }
}

void zqPlatformSetLogSink(ZqLogSink pfnSink, void* pContext) {
  std::lock_guard<std::mutex> oLock(g_oSinkMutex);
  g_pfnSink = pfnSink;
  g_pSinkContext = pContext;
  g_bSinkSet.store(pfnSink != nullptr, std::memory_order_release);
}

void zqPlatformSetLogThreshold(int iLevel) { threshold().store(iLevel); }

int zqPlatformLogThreshold() { return threshold().load(); }

// Names match in any case, so "WARN" reads as "warn". The digit must stand alone: "3" gives 3,
// while "12" and the empty text give -1.
int zqPlatformParseLogLevel(const char* pcText) {
  if (pcText == nullptr) return -1;
  static const struct { const char* pcName; int iLevel; } s_astNames[] = {
      {"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO},
      {"warn", LOG_LEVEL_WARN},   {"error", LOG_LEVEL_ERROR},
      {"off", LOG_LEVEL_OFF},
  };
  for (const auto& stName : s_astNames) {
    if (strcasecmp(pcText, stName.pcName) == 0) return stName.iLevel;
  }
  if (pcText[0] >= '1' && pcText[0] <= '5' && pcText[1] == '\0') return pcText[0] - '0';
  return -1;
}
