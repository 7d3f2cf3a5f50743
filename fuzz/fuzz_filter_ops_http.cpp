// libFuzzer entry: one run of filter operations per input, with URLs of a
// loopback server, so that fetched pictures mix with pushed ones.
#include <stddef.h>
#include <stdint.h>

#include "filter_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize) {
  zqfuzz::runFilterOps(pucData, uSize, {&zqfuzz::pickServedUrl, 1});
  return 0;
}
