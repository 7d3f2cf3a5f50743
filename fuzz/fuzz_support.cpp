/*
 * Process-wide set-up, the count of blocks held and the abort on a broken check, shared by the
 * fuzz targets.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace zqfuzz {

void initModuleOnce() {
  static const bool s_bDone = [] {
    // One step above the error level, so error lines stay off stderr too.
    zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);
    if (GloalFilterInital() != SRC_OK) fail("GloalFilterInital failed");
    return true;
  }();
  (void)s_bDone;
}

bool traceLines() {
  static const bool s_bTrace = getenv("ZQ_FUZZ_TRACE") != nullptr;
  return s_bTrace;
}

uint64_t liveBlocks() { return zqPlatformAllocStats().ullLiveBlocks + pooledBlocksLent(); }

void fail(const std::string& strWhat) {
  fprintf(stderr, "fuzz check failed: %s\n", strWhat.c_str());
  abort();
}

}  // namespace zqfuzz
