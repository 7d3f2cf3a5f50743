// Cameras on real networks, in seconds: one port fetching through the
// fault proxy (tests/support/fault_proxy.h) from a loopback server, and
// through a NAT that forgets idle connections (tests/support/nat_netns.h).
// bench/bench_netfault.cpp runs the same faults at full size beside plain
// libcurl.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "nat_netns.h"
#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using Clock = std::chrono::steady_clock;
using pictest::makePicture;
using zqtest::CFaultProxy;
using zqtest::tagFaultPlan;

constexpr uint32_t CAPACITY = 2044;
constexpr size_t PICTURE_BYTES = 96 * 1024;
// The module's silence bound: a fetch that holds the port this long waited
// it out.
constexpr double SILENCE_BOUND_MS = 10000;
// How long a request over a kept connection that the camera's TCP never
// took may wait before it goes once more over a new connection (the look
// comes about once a second), and what a fetch on loopback may take beside
// it on a busy machine.
constexpr double KEPT_WAIT_MS = 2000;
constexpr double FETCH_MARGIN_MS = 2000;

struct tagFetchResult {
  bool bDelivered = false;
  std::string strPicture;
  double dHoldMs = 0;  // the readDataPacket call that fetched
};

class NetworkFaultTest : public pictest::FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    m_strPicture = makePicture(PICTURE_BYTES, 7);
    server().setPicture("cam", m_strPicture);
    m_pReader = std::make_unique<zqtest::CPictureReader>(m_pFilter, CAPACITY);
    prime(*m_pReader);
  }

  // One fetch as a host makes it: the URL named, the fetching call timed,
  // the picture read out if one came.
  tagFetchResult fetch(const std::string& strUrl) {
    tagFetchResult stResult;
    const size_t uBefore = m_pReader->pictures().size();
    m_pFilter->setLocalAddr(strUrl, 0);
    const Clock::time_point tStart = Clock::now();
    const uint32_t ulLoad = m_pReader->readOnce();
    stResult.dHoldMs = std::chrono::duration<double, std::milli>(Clock::now() - tStart).count();
    EXPECT_EQ(ulLoad, SRC_ERR_NO_PACKET) << "the fetching call";
    if (m_pReader->readOnce() != SRC_OK) return stResult;  // no picture: the fetch failed
    if (!m_pReader->readPictures(1, 4 * PICTURE_BYTES / 2024)) {
      ADD_FAILURE() << "a picture started but did not come out whole";
      return stResult;
    }
    stResult.bDelivered = m_pReader->pictures().size() == uBefore + 1;
    if (stResult.bDelivered) stResult.strPicture = m_pReader->pictures().back();
    return stResult;
  }

  std::string m_strPicture;
  std::unique_ptr<zqtest::CPictureReader> m_pReader;
};

// Answers cut mid-body, by RST and by FIN: each cut answer costs its one
// picture, no cut picture ever comes out, and the next fetch, on a new
// connection, works.
struct tagCutCase {
  const char* pcName;
  zqtest::ECutFault eCut;
};
void PrintTo(const tagCutCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

class NetworkFaultCut : public NetworkFaultTest, public ::testing::WithParamInterface<tagCutCase> {};

TEST_P(NetworkFaultCut, EachCutAnswerCostsOnePictureAndNoneComesOutCut) {
  tagFaultPlan stPlan;
  stPlan.dCutShare = 0.5;
  stPlan.ulCutAfterBytes = PICTURE_BYTES / 2;
  stPlan.eCut = GetParam().eCut;
  stPlan.ulSeed = 3;
  CFaultProxy oProxy(static_cast<uint16_t>(server().port()), 1, stPlan);
  const uint32_t ulFetches = 12;
  uint32_t ulDelivered = 0;
  for (uint32_t i = 0; i < ulFetches; ++i) {
    const tagFetchResult stResult = fetch(oProxy.url(0, "/pic/cam"));
    if (stResult.bDelivered) {
      ++ulDelivered;
      EXPECT_TRUE(zqtest::samePicture(stResult.strPicture, m_strPicture)) << "fetch " << i << " gave a wrong picture";
    }
    EXPECT_LT(stResult.dHoldMs, SILENCE_BOUND_MS) << "fetch " << i << " waited for a cut answer";
  }
  const zqtest::tagProxyCounts stCounts = oProxy.counts();
  ASSERT_GE(stCounts.ullCutAnswers, 1u) << "the proxy cut no answer";
  ASSERT_LT(stCounts.ullCutAnswers, ulFetches) << "the proxy cut every answer";
  EXPECT_EQ(ulDelivered + stCounts.ullCutAnswers, ulFetches)
      << "a cut answer cost more or less than its own picture\n" << m_oLog.dump();
  EXPECT_TRUE(m_pReader->streamErrors().empty()) << m_pReader->streamErrors().front();
}

INSTANTIATE_TEST_SUITE_P(Cuts, NetworkFaultCut,
                         ::testing::Values(tagCutCase{"Reset", zqtest::ECutFault::RESET},
                                           tagCutCase{"Fin", zqtest::ECutFault::FIN}),
                         [](const ::testing::TestParamInfo<tagCutCase>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

// A camera away for a while, black-holed or reset, and back: the pictures
// asked for while it is away are lost, each within the module's bounds,
// the first one asked for after it is back comes, and one line says so.
struct tagAwayCase {
  const char* pcName;
  zqtest::EAwayFault eHow;
};
void PrintTo(const tagAwayCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

class NetworkFaultAway : public NetworkFaultTest, public ::testing::WithParamInterface<tagAwayCase> {};

TEST_P(NetworkFaultAway, PicturesComeAgainOnceTheCameraIsBack) {
  CFaultProxy oProxy(static_cast<uint16_t>(server().port()), 1, tagFaultPlan{});
  const std::string strUrl = oProxy.url(0, "/pic/cam");
  ASSERT_TRUE(fetch(strUrl).bDelivered) << "before the camera went away\n" << m_oLog.dump();
  const uint32_t ulAwayMs = 3000;
  const Clock::time_point tBack = Clock::now() + std::chrono::milliseconds(ulAwayMs);
  oProxy.takeAway(0, GetParam().eHow, ulAwayMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the proxy applies it in 20 ms steps
  // The kept connection dies with the camera: nothing comes while it is away.
  const tagFetchResult stAway = fetch(strUrl);
  EXPECT_FALSE(stAway.bDelivered) << "a picture came from a camera that is away";
  // Connect, silence and total bounds all end a fetch well inside 20 s.
  EXPECT_LT(stAway.dHoldMs, 2 * SILENCE_BOUND_MS) << "a fetch from the away camera outlasted the bounds";
  std::this_thread::sleep_until(std::max(tBack, Clock::now()) + std::chrono::milliseconds(200));
  const tagFetchResult stBack = fetch(strUrl);
  EXPECT_TRUE(stBack.bDelivered) << "no picture after the camera came back\n" << m_oLog.dump();
  EXPECT_TRUE(zqtest::samePicture(stBack.strPicture, m_strPicture));
  EXPECT_GE(oProxy.counts().ullAwayFaults, 1u) << "the proxy never saw the camera away";
  EXPECT_EQ(m_oLog.countText("the camera answered again after 1 failed fetches in "), 1u) << m_oLog.dump();
}

INSTANTIATE_TEST_SUITE_P(Away, NetworkFaultAway,
                         ::testing::Values(tagAwayCase{"BlackHole", zqtest::EAwayFault::BLACK_HOLE},
                                           tagAwayCase{"Reset", zqtest::EAwayFault::RESET}),
                         [](const ::testing::TestParamInfo<tagAwayCase>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

// A NAT that forgets a connection after 2 s idle, and a picture every 4 s:
// each request after a pause goes out on a kept connection that the NAT
// has forgotten, and still every picture comes, well inside the silence
// bound: the request found lost (never acknowledged), then the picture
// over a new one.
TEST_F(NetworkFaultTest, NatThatForgetsIdleConnectionsCostsNoPicture) {
  zqtest::CNatNetns oNat(2);
  if (!oNat.ok()) GTEST_SKIP() << "skipped: " << oNat.why();
  CFaultProxy oProxy(static_cast<uint16_t>(server().port()), 1, tagFaultPlan{},
                     zqtest::CNatNetns::SERVER_ADDRESS, oNat.serverNetns());
  // This thread's fetches leave from the NAT's client side.
  zqtest::CNetnsVisit oVisit(oNat.clientNetns());
  const uint32_t ulPictures = 3;
  for (uint32_t i = 0; i < ulPictures; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(4));
    const tagFetchResult stResult = fetch(oProxy.url(0, "/pic/cam"));
    EXPECT_TRUE(stResult.bDelivered) << "picture " << i << " was lost behind the NAT\n" << m_oLog.dump();
    EXPECT_TRUE(zqtest::samePicture(stResult.strPicture, stResult.bDelivered ? m_strPicture : std::string()));
    EXPECT_LT(stResult.dHoldMs, KEPT_WAIT_MS + FETCH_MARGIN_MS)
        << "picture " << i << " held the port longer than the kept connection's wait and a fetch";
  }
  EXPECT_EQ(m_oLog.countText("failed to get one picture"), 0u) << m_oLog.dump();
}

}  // namespace
