// Log calls of the module. Every line goes through the platform's logging
// service with the module identifier and the name of the source file that
// the host's log tooling knows: "zq_image_source" for the exports and the
// filter, "http_connection_svr" for the HTTP fetcher.
#ifndef ZQ_SOURCE_MODULE_LOG_H_
#define ZQ_SOURCE_MODULE_LOG_H_

#include "zelt_platform.h"
#include "zq_source_filter.h"

#define ZQ_LOG_FILE_IMAGE_SOURCE "zq_image_source"
#define ZQ_LOG_FILE_HTTP "http_connection_svr"

// The HTTP transfer-failure line carries this identifier instead of
// IMAGE_SOURCE_MODULE_ID, so that host tooling can tell network failures
// apart from the module's own.
constexpr uint32_t HTTP_TRANSFER_MODULE_ID = 0x6000001;

// A log line never changes what the caller does: whatever the platform's
// logging service throws (a host's, or the stand-in's std::bad_alloc when
// the address space is full) stays here, and the line is lost.
#define ZQ_LOG_AS(level, code, module, file, ...)                                \
  do {                                                                           \
    try {                                                                        \
      CZQWriteLog::writeLog((level), static_cast<uint32_t>(code), (module), file, \
                            static_cast<uint32_t>(__LINE__), __VA_ARGS__);       \
    } catch (...) {                                                              \
    }                                                                            \
  } while (0)

#define ZQ_LOG(level, code, ...)                                      \
  ZQ_LOG_AS(level, code, IMAGE_SOURCE_MODULE_ID, ZQ_LOG_FILE_IMAGE_SOURCE, \
            __VA_ARGS__)

#define ZQ_HTTP_LOG(level, code, ...) \
  ZQ_LOG_AS(level, code, IMAGE_SOURCE_MODULE_ID, ZQ_LOG_FILE_HTTP, __VA_ARGS__)

#endif  // ZQ_SOURCE_MODULE_LOG_H_
