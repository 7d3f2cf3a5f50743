// Many ports at once: an owner per port runs filter lifecycles with a pusher
// and a reader (port_workout.h), while churn threads create, find and delete
// ports of their own through the registry and look up the owners' ports.
//
// ZQ_STRESS_SECONDS sets the run's length (default 3); the figures go to
// stdout and to the test's XML properties.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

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

// Owners' ports include both ends of the range: 0 and the largest are
// ordinary ports.
const uint32_t OWNER_PORTS[] = {0, 1, 77, 1000, 65536, 4294967295u};
constexpr int CHURN_THREADS = 2;
constexpr uint32_t CHURN_PORTS_PER_THREAD = 8;

// Create, find and delete on this thread's own ports; find on the owners'.
// Now and then a churn filter is opened, fed and closed by this thread,
// which owns it.
std::string churn(zqtest::CModule& oModule, uint32_t ulBase, uint32_t ulSeed,
                  std::chrono::steady_clock::time_point tpDeadline, uint64_t* pullOps) {
  std::mt19937 oRandom(ulSeed);
  std::set<uint32_t> setLive;
  const std::string strPicture(3000, 'c');
  while (std::chrono::steady_clock::now() < tpDeadline) {
    const uint32_t ulPort = ulBase + oRandom() % CHURN_PORTS_PER_THREAD;
    const bool bLive = setLive.count(ulPort) != 0;
    if ((oModule.getMediaOperateInstance(ulPort) != nullptr) != bLive) {
      return "port " + std::to_string(ulPort) + " found " + (bLive ? "missing" : "unexpectedly");
    }
    switch (oRandom() % 4) {
      case 0:
      case 1: {
        CISourceFilter* pFirst = oModule.createSourceFilter(ulPort, "churn");
        CISourceFilter* pAgain = oModule.createSourceFilter(ulPort, "other name");
        if (pFirst == nullptr || pFirst != pAgain || pFirst->getFilterName() != "churn") {
          return "createSourceFilter did not return the registered filter of " + std::to_string(ulPort);
        }
        setLive.insert(ulPort);
        if (oRandom() % 4 == 0 && pFirst->openDestSource() == SRC_OK) {
          pFirst->sendDataPacket(strPicture.data(), static_cast<uint32_t>(strPicture.size()), 0);
          pFirst->closeDestSource();
        }
        break;
      }
      case 2:
        if (oModule.deleteSourceFilter(ulPort) != SRC_OK) return "deleteSourceFilter failed";
        setLive.erase(ulPort);
        break;
      default:
        // Lookups of live owners' ports race their owners' deletes: only
        // the lookup runs, the result is not used.
        oModule.getMediaOperateInstance(OWNER_PORTS[oRandom() % 6]);
        break;
    }
    ++*pullOps;
  }
  for (uint32_t ulPort : setLive) oModule.deleteSourceFilter(ulPort);
  return "";
}

TEST(Stress, ManyPortsManyThreadsDeliverEveryAcceptedPictureOnce) {
  zqtest::CModule& oModule = zqtest::module();
  zqtest::CHttpTestServer oServer(32);
  const int iSeconds = stressSeconds();
  const int iPreviousThreshold = zqPlatformLogThreshold();
  zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);  // full queues are expected; keep stderr quiet
  zqstress::installDropCounter();
  const uint64_t ullLiveBefore = zqPlatformAllocStats().ullLiveBlocks;
  const auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);

  const size_t uOwners = sizeof(OWNER_PORTS) / sizeof(OWNER_PORTS[0]);
  std::vector<zqstress::WorkoutTotals> vecTotals(uOwners);
  std::vector<std::string> vecChurnErrors(CHURN_THREADS);
  std::vector<uint64_t> vecChurnOps(CHURN_THREADS, 0);
  std::vector<std::thread> vecThreads;
  for (size_t i = 0; i < uOwners; ++i) {
    vecThreads.emplace_back([&, i] {
      vecTotals[i] = zqstress::runPortWorkout(oModule, oServer, OWNER_PORTS[i],
                                              static_cast<uint32_t>(1234 + i), tpDeadline);
    });
  }
  for (int i = 0; i < CHURN_THREADS; ++i) {
    vecThreads.emplace_back([&, i] {
      vecChurnErrors[i] = churn(oModule, 500000 + 100 * i, static_cast<uint32_t>(99 + i),
                                tpDeadline, &vecChurnOps[i]);
    });
  }
  for (std::thread& oThread : vecThreads) oThread.join();

  zqstress::removeDropCounter();
  zqPlatformSetLogThreshold(iPreviousThreshold);

  zqstress::WorkoutTotals stSum;
  for (size_t i = 0; i < uOwners; ++i) {
    for (const std::string& strFailure : vecTotals[i].vecFailures) ADD_FAILURE() << strFailure;
    EXPECT_GT(vecTotals[i].ullDelivered, 0u) << "port " << OWNER_PORTS[i] << " delivered nothing";
    stSum.ullRounds += vecTotals[i].ullRounds;
    stSum.ullPushed += vecTotals[i].ullPushed;
    stSum.ullDropped += vecTotals[i].ullDropped;
    stSum.ullNamed += vecTotals[i].ullNamed;
    stSum.ullFetched += vecTotals[i].ullFetched;
    stSum.ullDelivered += vecTotals[i].ullDelivered;
    stSum.ullPackets += vecTotals[i].ullPackets;
  }
  uint64_t ullChurnOps = 0;
  for (int i = 0; i < CHURN_THREADS; ++i) {
    EXPECT_EQ(vecChurnErrors[i], "");
    ullChurnOps += vecChurnOps[i];
  }
  EXPECT_EQ(zqstress::unexpectedErrors(), 0u) << zqstress::lastUnexpectedError();
  // Every filter is gone again: all their blocks are back.
  EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, ullLiveBefore);

  const int iThreads = static_cast<int>(uOwners) * 3 + CHURN_THREADS;
  printf("stress: %d threads x %d s, %d ports: %llu rounds, %llu pushed (%llu refused as full), "
         "%llu URLs named, %llu fetched, %llu pictures and %llu packets checked, %llu registry ops\n",
         iThreads, iSeconds, static_cast<int>(uOwners), static_cast<unsigned long long>(stSum.ullRounds),
         static_cast<unsigned long long>(stSum.ullPushed), static_cast<unsigned long long>(stSum.ullDropped),
         static_cast<unsigned long long>(stSum.ullNamed), static_cast<unsigned long long>(stSum.ullFetched),
         static_cast<unsigned long long>(stSum.ullDelivered), static_cast<unsigned long long>(stSum.ullPackets),
         static_cast<unsigned long long>(ullChurnOps));
  RecordProperty("threads", iThreads);
  RecordProperty("seconds", iSeconds);
  RecordProperty("pictures", static_cast<int>(stSum.ullDelivered));
}

}  // namespace
