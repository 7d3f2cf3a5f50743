// libFuzzer entry: each input is one URL for the masking, as text or as a
// recipe for the generator (see loggable_url_check.h).
#include <stddef.h>
#include <stdint.h>

#include "loggable_url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize) {
  zqfuzz::checkLoggableUrl(pucData, uSize);
  return 0;
}
