// Log calls of the module. Every line goes through the platform's logging
// service with the module identifier and the name of the source file that
// the host's log tooling knows: "zq_image_source" for the exports and the
// filter, "http_connection_svr" for the HTTP fetcher.
#ifndef ZQ_SOURCE_MODULE_LOG_H_
#define ZQ_SOURCE_MODULE_LOG_H_

#include <atomic>

#include "zelt_platform.h"
#include "zq_source_filter.h"

#define ZQ_LOG_FILE_IMAGE_SOURCE "zq_image_source"
#define ZQ_LOG_FILE_HTTP "http_connection_svr"

// The HTTP transfer-failure line carries this identifier instead of
// IMAGE_SOURCE_MODULE_ID, so that host tooling can tell network failures
// apart from the module's own.
constexpr uint32_t HTTP_TRANSFER_MODULE_ID = 0x6000001;

// The lowest level of the module's lines that are made at all. The host's
// log call takes every line and gives no way to learn the host's own
// threshold, so each dropped line would still be formatted, its outside text
// cleaned and its facts gathered; a host may therefore tell the module its
// level in ZQ_IMAGE_SOURCE_LOG_LEVEL (module_log_level.cpp), read by
// GloalFilterInital. Unset, every line is made, as the host's log call has it.
extern std::atomic<int> g_iModuleLogLevel;

inline bool zqModuleLogs(tagZqLogLevel enLevel) {
  return static_cast<int>(enLevel) >= g_iModuleLogLevel.load(std::memory_order_relaxed);
}

// Reads ZQ_IMAGE_SOURCE_LOG_LEVEL: "debug", "info", "warn" or "error" in any
// case; unset or empty keeps every line. Returns the variable's text when it
// names no level (every line is then kept), else nullptr.
const char* zqReadModuleLogLevel() noexcept;

// A log line never changes what the caller does: whatever the platform's
// logging service throws (a host's, or the stand-in's std::bad_alloc when
// the address space is full) stays here, and the line is lost.
// Below the level the host told, the arguments are not even evaluated.
#define ZQ_LOG_AS(level, code, module, file, ...)                                  \
  do {                                                                             \
    if (zqModuleLogs(level)) {                                                     \
      try {                                                                        \
        CZQWriteLog::writeLog((level), static_cast<uint32_t>(code), (module), file, \
                              static_cast<uint32_t>(__LINE__), __VA_ARGS__);       \
      } catch (...) {                                                              \
      }                                                                            \
    }                                                                              \
  } while (0)

#define ZQ_LOG(level, code, ...)                                      \
  ZQ_LOG_AS(level, code, IMAGE_SOURCE_MODULE_ID, ZQ_LOG_FILE_IMAGE_SOURCE, \
            __VA_ARGS__)

#define ZQ_HTTP_LOG(level, code, ...) \
  ZQ_LOG_AS(level, code, IMAGE_SOURCE_MODULE_ID, ZQ_LOG_FILE_HTTP, __VA_ARGS__)

#endif  // ZQ_SOURCE_MODULE_LOG_H_
