// Turns bytes into operations on one filter (open, close, pushes of any
// length, reads of any capacity, URLs on a loopback server) and checks each
// step against a model of what the filter must do: result codes, the exact
// length, header and bytes of every packet, the "queue is full" and failed
// fetch lines, and after the filter is deleted every block given back.
//
// Shared by the libFuzzer target and by the replay test that runs the seed
// corpus and the regression inputs in every build.
#ifndef ZQ_FUZZ_FILTER_OPS_H_
#define ZQ_FUZZ_FILTER_OPS_H_

#include <stddef.h>
#include <stdint.h>

namespace zqfuzz {

// Runs one input; aborts with a message on the first broken rule.
void runFilterOps(const uint8_t* pucData, size_t uSize);

// Idle waits the filter asked the platform for since the process started.
uint64_t idleWaits();

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_FILTER_OPS_H_
