// The fuzz programs stand in for the platform's millisecond sleep: an idle
// read would otherwise cost 15 ms of every run. The wait is counted and its
// length checked instead; everything else comes from the platform library.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "filter_ops.h"
#include "zelt_platform.h"

namespace {
std::atomic<uint64_t> g_ullIdleWaits{0};
}

extern "C" void ZELT_msleep(uint32_t ulMilliseconds) {
  if (ulMilliseconds != 15) {
    fprintf(stderr, "filter asked for a %u ms wait, not 15\n", ulMilliseconds);
    abort();
  }
  g_ullIdleWaits.fetch_add(1);
}

namespace zqfuzz {
uint64_t idleWaits() { return g_ullIdleWaits.load(); }
}  // namespace zqfuzz
