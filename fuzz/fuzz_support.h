// What every fuzz target needs once per process and on a broken rule.
#ifndef ZQ_FUZZ_FUZZ_SUPPORT_H_
#define ZQ_FUZZ_FUZZ_SUPPORT_H_

#include <stdint.h>

#include <string>

namespace zqfuzz {

// libcurl's global set-up through the module's export, once per process,
// and the platform's stderr logging off: the checks read the lines through
// the log sink instead. ZQ_FUZZ_TRACE=1 prints every line the sink sees.
void initModuleOnce();
bool traceLines();

// Blocks of the fuzz programs' own ZELT_malloc for large blocks that are
// handed out and not yet given back (big_block_pool.cpp).
uint64_t pooledBlocksLent();

// Blocks the module holds: the platform's and the pool's.
uint64_t liveBlocks();

// Prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& strWhat);

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_FUZZ_SUPPORT_H_
