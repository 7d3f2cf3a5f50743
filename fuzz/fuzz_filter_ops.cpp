// libFuzzer entry: one run of filter operations per input, with URLs that
// fail without a server, so that nothing in the loop waits for the network,
// and one in eight of the naming codes used for naming (URLs cost the most).
#include <stddef.h>
#include <stdint.h>

#include "filter_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize) {
  zqfuzz::runFilterOps(pucData, uSize, {&zqfuzz::pickLocalUrl, 8});
  return 0;
}
