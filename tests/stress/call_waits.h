// How long the module's calls took in a stress run, by kind: the count and
// the longest. Each thread keeps its own record; the records are added up
// once the threads are joined.
#ifndef ZQ_TESTS_STRESS_CALL_WAITS_H_
#define ZQ_TESTS_STRESS_CALL_WAITS_H_

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace zqstress {

enum class CallKind : int { kCreate, kFind, kDelete, kOpen, kClose, kPush, kName, kRead };
constexpr int CALL_KINDS = 8;

// The export or operation a kind stands for.
const char* callName(int iKind);

struct CallWaits {
  uint64_t aullCalls[CALL_KINDS] = {};
  uint64_t aullWorstNs[CALL_KINDS] = {};

  // Makes the call fnCall() and counts it as one of enKind; its result.
  template <typename F>
  decltype(auto) time(CallKind enKind, F&& fnCall) {
    const auto tpStart = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<decltype(fnCall())>) {
      fnCall();
      record(enKind, tpStart);
    } else {
      auto result = fnCall();
      record(enKind, tpStart);
      return result;
    }
  }

  void add(const CallWaits& stOther) {
    for (int i = 0; i < CALL_KINDS; ++i) {
      aullCalls[i] += stOther.aullCalls[i];
      aullWorstNs[i] = std::max(aullWorstNs[i], stOther.aullWorstNs[i]);
    }
  }
  uint64_t calls() const {
    uint64_t ullSum = 0;
    for (uint64_t ullCalls : aullCalls) ullSum += ullCalls;
    return ullSum;
  }

 private:
  void record(CallKind enKind, std::chrono::steady_clock::time_point tpStart) {
    const int i = static_cast<int>(enKind);
    const uint64_t ullNs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             tpStart)
            .count());
    ++aullCalls[i];
    aullWorstNs[i] = std::max(aullWorstNs[i], ullNs);
  }
};

}  // namespace zqstress

#endif  // ZQ_TESTS_STRESS_CALL_WAITS_H_
