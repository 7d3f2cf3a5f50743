// libFuzzer entry: each input is one run of filter operations.
#include <stddef.h>
#include <stdint.h>

#include "filter_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize) {
  zqfuzz::runFilterOps(pucData, uSize);
  return 0;
}
