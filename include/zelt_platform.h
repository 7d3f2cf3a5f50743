// Host platform services as the host platform declares them: the system
// support library (ZELT_*) and the logging service (CZQWriteLog).
//
// The module imports these; it never implements them. On a real host they
// come from the platform's own libraries. This project ships a stand-in
// (platform/, libzq_platform.so) with the same declarations, so the module
// binary runs unchanged against either.
//
// All functions may be called from any thread, concurrently.
#ifndef ZQ_INCLUDE_ZELT_PLATFORM_H_
#define ZQ_INCLUDE_ZELT_PLATFORM_H_

#include <stdint.h>

// Lets the compiler check every format against its values; other compilers
// see plain declarations.
#if defined(__GNUC__)
#define ZELT_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define ZELT_PRINTF_FORMAT(fmt, first)
#endif

extern "C" {

// A block of ulSize bytes, or null on failure (then ZELT_getlasterr() tells
// why). ulModuleID names the caller for the platform's accounting.
void* ZELT_malloc(uint32_t ulModuleID, uint32_t ulSize);

// Releases *ppBlock. Takes the address of the caller's pointer variable; the
// caller clears or overwrites the variable afterwards.
void ZELT_free(void** ppBlock);

// Plain memory work that cannot fail, so it throws nothing: callers need no
// unwinding path around these calls (the packet path makes two per packet).
void* ZELT_memcpy(void* pDest, const void* pSrc, uint32_t ulCount) noexcept;
void* ZELT_memzero(void* pDest, uint32_t ulCount) noexcept;

// Bounded formatting; callers terminate pcDest[ulSize - 1] themselves.
int32_t ZELT_snprintf(char* pcDest, uint32_t ulSize, const char* pcFormat, ...)
    ZELT_PRINTF_FORMAT(3, 4);

uint32_t ZELT_strlen(const char* pcText) noexcept;
void ZELT_msleep(uint32_t ulMilliseconds);

// The system error number of the failure just before, on this thread.
int32_t ZELT_getlasterr(void);

}  // extern "C"

enum tagZqLogLevel {
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERROR = 4
};

class CZQWriteLog {
 public:
  // One log line. pcFileName and every text value are valid only for the
  // duration of the call. Reports nothing back.
  static void writeLog(tagZqLogLevel enLevel, uint32_t ulErrorCode,
                       uint32_t ulModuleID, const char* pcFileName,
                       uint32_t ulLine, const char* pcFormat, ...)
      ZELT_PRINTF_FORMAT(6, 7);
};

#endif  // ZQ_INCLUDE_ZELT_PLATFORM_H_
