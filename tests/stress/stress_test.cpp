// Many ports at once, at the scale hosts run: 64 ports, 48 of them with an
// owner that runs filter lifecycles with a pusher and a reader
// (port_workout.h), 16 shared by churn threads that create, find and delete
// them through the registry and look up the owners' ports. Every module call
// is timed: none may take longer than CALL_BOUND.
//
// ZQ_STRESS_SECONDS sets the run's length (default 3, as in ctest; the long
// run takes 30); the figures go to stdout and to the test's XML properties.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "module_loader.h"
#include "port_workout.h"
#include "zq_platform_control.h"

namespace {

int stressSeconds() {
  const char* pcValue = getenv("ZQ_STRESS_SECONDS");
  const int iSeconds = pcValue != nullptr ? atoi(pcValue) : 0;
  return iSeconds > 0 ? iSeconds : 3;
}

constexpr size_t OWNERS = 48;
constexpr int CHURN_THREADS = 4;
constexpr uint32_t CHURN_PORTS_PER_THREAD = 4;
// Far beyond any honest call, fetches included (a loopback server, small
// pictures); a call that takes this long was held back.
constexpr auto CALL_BOUND = std::chrono::seconds(10);

// Owners' ports include both ends of the range: 0 and the largest are
// ordinary ports.
std::vector<uint32_t> ownerPorts() {
  std::vector<uint32_t> vecPorts = {0, 1, 77, 1000, 65536, 4294967295u};
  for (uint32_t ulPort = 2000; vecPorts.size() < OWNERS; ++ulPort) vecPorts.push_back(ulPort);
  return vecPorts;
}

// Create, find and delete on this thread's own ports; find on the owners'.
// Now and then a churn filter is opened, fed and closed by this thread,
// which owns it.
std::string churn(zqtest::CModule& oModule, const std::vector<uint32_t>& vecOwnerPorts,
                  uint32_t ulBase, uint32_t ulSeed,
                  std::chrono::steady_clock::time_point tpDeadline, zqstress::CallWaits* pstWaits) {
  using zqstress::CallKind;
  std::mt19937 oRandom(ulSeed);
  std::set<uint32_t> setLive;
  const std::string strPicture(3000, 'c');
  while (std::chrono::steady_clock::now() < tpDeadline) {
    const uint32_t ulPort = ulBase + oRandom() % CHURN_PORTS_PER_THREAD;
    const bool bLive = setLive.count(ulPort) != 0;
    if ((pstWaits->time(CallKind::kFind, [&] { return oModule.getMediaOperateInstance(ulPort); }) !=
         nullptr) != bLive) {
      return "port " + std::to_string(ulPort) + " found " + (bLive ? "missing" : "unexpectedly");
    }
    switch (oRandom() % 4) {
      case 0:
      case 1: {
        CISourceFilter* pFirst =
            pstWaits->time(CallKind::kCreate, [&] { return oModule.createSourceFilter(ulPort, "churn"); });
        CISourceFilter* pAgain = pstWaits->time(
            CallKind::kCreate, [&] { return oModule.createSourceFilter(ulPort, "other name"); });
        if (pFirst == nullptr || pFirst != pAgain || pFirst->getFilterName() != "churn") {
          return "createSourceFilter did not return the registered filter of " + std::to_string(ulPort);
        }
        setLive.insert(ulPort);
        if (oRandom() % 4 == 0 &&
            pstWaits->time(CallKind::kOpen, [&] { return pFirst->openDestSource(); }) == SRC_OK) {
          pstWaits->time(CallKind::kPush, [&] {
            return pFirst->sendDataPacket(strPicture.data(), static_cast<uint32_t>(strPicture.size()), 0);
          });
          pstWaits->time(CallKind::kClose, [&] { pFirst->closeDestSource(); });
        }
        break;
      }
      case 2:
        if (pstWaits->time(CallKind::kDelete, [&] { return oModule.deleteSourceFilter(ulPort); }) !=
            SRC_OK) {
          return "deleteSourceFilter failed";
        }
        setLive.erase(ulPort);
        break;
      default:
        // Lookups of live owners' ports race their owners' deletes: only
        // the lookup runs, the result is not used.
        pstWaits->time(CallKind::kFind, [&] {
          return oModule.getMediaOperateInstance(vecOwnerPorts[oRandom() % vecOwnerPorts.size()]);
        });
        break;
    }
  }
  for (uint32_t ulPort : setLive) oModule.deleteSourceFilter(ulPort);
  return "";
}

// In a 32-bit process, threads started from here on get 512 KiB stacks
// instead of 8 MiB: the run's 200-odd threads (the server's included) must
// fit in its address space, beside the per-thread stacks AddressSanitizer
// adds for use-after-return checks (11 times the thread's stack, up to
// 1 MiB). Only there: ThreadSanitizer, x86-64 only, refuses threads once
// the default attributes are set.
void useSmallThreadStacks() {
  if (sizeof(void*) != 4) return;
  pthread_attr_t stAttr;
  ASSERT_EQ(pthread_attr_init(&stAttr), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&stAttr, 512u << 10), 0);
  EXPECT_EQ(pthread_setattr_default_np(&stAttr), 0);
  pthread_attr_destroy(&stAttr);
}

TEST(Stress, ManyPortsManyThreadsDeliverEveryAcceptedPictureOnce) {
  useSmallThreadStacks();
  zqtest::CModule& oModule = zqtest::module();
  // A worker per port: each filter keeps its connection alive, and a fetch
  // must not wait for a worker.
  zqtest::CHttpTestServer oServer(static_cast<int>(OWNERS + CHURN_THREADS * CHURN_PORTS_PER_THREAD));
  const std::vector<uint32_t> vecOwnerPorts = ownerPorts();
  const int iSeconds = stressSeconds();
  const int iPreviousThreshold = zqPlatformLogThreshold();
  zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);  // full queues are expected; keep stderr quiet
  zqstress::installDropCounter();
  const uint64_t ullLiveBefore = zqPlatformAllocStats().ullLiveBlocks;
  const auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);

  const size_t uOwners = vecOwnerPorts.size();
  std::vector<zqstress::WorkoutTotals> vecTotals(uOwners);
  std::vector<std::string> vecChurnErrors(CHURN_THREADS);
  std::vector<zqstress::CallWaits> vecChurnWaits(CHURN_THREADS);
  std::vector<std::thread> vecThreads;
  for (size_t i = 0; i < uOwners; ++i) {
    vecThreads.emplace_back([&, i] {
      vecTotals[i] = zqstress::runPortWorkout(oModule, oServer, vecOwnerPorts[i],
                                              static_cast<uint32_t>(1234 + i), tpDeadline);
    });
  }
  for (int i = 0; i < CHURN_THREADS; ++i) {
    vecThreads.emplace_back([&, i] {
      vecChurnErrors[i] = churn(oModule, vecOwnerPorts, 500000 + 100 * i,
                                static_cast<uint32_t>(99 + i), tpDeadline, &vecChurnWaits[i]);
    });
  }
  for (std::thread& oThread : vecThreads) oThread.join();

  zqstress::removeDropCounter();
  zqPlatformSetLogThreshold(iPreviousThreshold);

  zqstress::WorkoutTotals stSum;
  for (size_t i = 0; i < uOwners; ++i) {
    for (const std::string& strFailure : vecTotals[i].vecFailures) ADD_FAILURE() << strFailure;
    EXPECT_GT(vecTotals[i].ullDelivered, 0u) << "port " << vecOwnerPorts[i] << " delivered nothing";
    stSum.ullRounds += vecTotals[i].ullRounds;
    stSum.ullPushed += vecTotals[i].ullPushed;
    stSum.ullDropped += vecTotals[i].ullDropped;
    stSum.ullNamed += vecTotals[i].ullNamed;
    stSum.ullFetched += vecTotals[i].ullFetched;
    stSum.ullDelivered += vecTotals[i].ullDelivered;
    stSum.ullPackets += vecTotals[i].ullPackets;
    stSum.stWaits.add(vecTotals[i].stWaits);
  }
  zqstress::CallWaits stChurnWaits;
  for (int i = 0; i < CHURN_THREADS; ++i) {
    EXPECT_EQ(vecChurnErrors[i], "");
    stChurnWaits.add(vecChurnWaits[i]);
  }
  zqstress::CallWaits stAllWaits = stSum.stWaits;
  stAllWaits.add(stChurnWaits);
  const uint64_t ullBoundNs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(CALL_BOUND).count());
  std::string strWorst;
  uint64_t ullWorstNs = 0;
  for (int k = 0; k < zqstress::CALL_KINDS; ++k) {
    const uint64_t ullNs = stAllWaits.aullWorstNs[k];
    EXPECT_LE(ullNs, ullBoundNs) << zqstress::callName(k) << " took " << ullNs / 1000000
                                 << " ms, beyond the bound of " << CALL_BOUND.count() << " s";
    ullWorstNs = std::max(ullWorstNs, ullNs);
    char acPart[96];
    snprintf(acPart, sizeof(acPart), "%s%s %.3f ms", strWorst.empty() ? "" : ", ",
             zqstress::callName(k), static_cast<double>(ullNs) / 1e6);
    strWorst += acPart;
  }
  EXPECT_EQ(zqstress::unexpectedErrors(), 0u) << zqstress::lastUnexpectedError();
  // Every filter is gone again: all their blocks are back.
  EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, ullLiveBefore);

  const int iThreads = static_cast<int>(uOwners) * 3 + CHURN_THREADS;
  const int iPorts = static_cast<int>(uOwners) + CHURN_THREADS * static_cast<int>(CHURN_PORTS_PER_THREAD);
  printf("stress: %d threads x %d s, %d ports: %llu module calls (%llu by the churn threads), "
         "%llu rounds, %llu pushed (%llu refused as full), %llu URLs named, %llu fetched, "
         "%llu pictures and %llu packets checked\n",
         iThreads, iSeconds, iPorts, static_cast<unsigned long long>(stAllWaits.calls()),
         static_cast<unsigned long long>(stChurnWaits.calls()),
         static_cast<unsigned long long>(stSum.ullRounds),
         static_cast<unsigned long long>(stSum.ullPushed), static_cast<unsigned long long>(stSum.ullDropped),
         static_cast<unsigned long long>(stSum.ullNamed), static_cast<unsigned long long>(stSum.ullFetched),
         static_cast<unsigned long long>(stSum.ullDelivered), static_cast<unsigned long long>(stSum.ullPackets));
  printf("stress: longest call of each kind: %s\n", strWorst.c_str());
  RecordProperty("threads", iThreads);
  RecordProperty("seconds", iSeconds);
  RecordProperty("pictures", static_cast<int>(stSum.ullDelivered));
  RecordProperty("worst_call_us", static_cast<int>(ullWorstNs / 1000));
}

}  // namespace
