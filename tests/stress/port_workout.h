// One port's owner for the stress run. Each round it takes the port's
// filter from the registry, opens it, lets a pusher thread and a reader
// thread work on it while the owner itself names URLs, then joins both
// before closing the filter (or deleting it through the registry), as the
// host's rules require. Every accepted picture must arrive exactly once, in
// order, byte for byte.
#ifndef ZQ_TESTS_STRESS_PORT_WORKOUT_H_
#define ZQ_TESTS_STRESS_PORT_WORKOUT_H_

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "call_waits.h"
#include "http_test_server.h"
#include "module_loader.h"

namespace zqstress {

struct WorkoutTotals {
  uint64_t ullRounds = 0;
  uint64_t ullPushed = 0;    // accepted by sendDataPacket
  uint64_t ullDropped = 0;   // refused with the "queue is full" line
  uint64_t ullNamed = 0;     // URLs named
  uint64_t ullFetched = 0;   // fetched pictures delivered
  uint64_t ullDelivered = 0; // pictures delivered, both kinds
  uint64_t ullPackets = 0;
  CallWaits stWaits;  // every module call of the port's threads
  std::vector<std::string> vecFailures;  // empty when every check held
};

// Runs rounds on ulPort until tpDeadline passes (the round under way is
// finished), with pictures seeded by ulSeed.
WorkoutTotals runPortWorkout(zqtest::CModule& oModule, zqtest::CHttpTestServer& oServer,
                             uint32_t ulPort, uint32_t ulSeed,
                             std::chrono::steady_clock::time_point tpDeadline);

// Counts, per thread, the "queue is full" lines the module logged on that
// thread: the platform calls the log sink on the caller's thread, so a
// pusher tells its own dropped pushes from everyone else's.
uint64_t droppedOnThisThread();
// Installs the sink behind droppedOnThisThread; also counts lines of level
// error that are not about a full queue (unexpectedErrors).
void installDropCounter();
void removeDropCounter();
uint64_t unexpectedErrors();
std::string lastUnexpectedError();

}  // namespace zqstress

#endif  // ZQ_TESTS_STRESS_PORT_WORKOUT_H_
