// GloalFilterInital and GloalFilterRelease: libcurl's process-wide state,
// counted and made to fail through the libcurl probe.
//
// The module keeps its "libcurl initialised" flag for as long as it is
// loaded, and this program loads it once. Each test therefore starts with a
// GloalFilterRelease, which always leaves the flag cleared, and then resets
// the probe and the log capture: every test sees the same starting state
// whether tests run one per process or all in one.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "curl_probe.h"
#include "log_capture.h"
#include "log_expect.h"
#include "module_loader.h"

namespace {

constexpr const char* kInitOkFormat = "[%s] Succeed to global initial curl library.";
constexpr const char* kInitFailFormat = "[%s] Failed to global initial curl library.";
constexpr const char* kReleaseFormat = "[%s] Succeed to global release curl library.";

const zqtest::tagExpectedLine kInitOkLine{
    LOG_LEVEL_INFO, SRC_OK, "zq_image_source", kInitOkFormat,
    "[GloalFilterInital] Succeed to global initial curl library."};
const zqtest::tagExpectedLine kReleaseLine{
    LOG_LEVEL_ERROR, SRC_OK, "zq_image_source", kReleaseFormat,
    "[GloalFilterRelease] Succeed to global release curl library."};

class CurlGlobal : public ::testing::Test {
 protected:
  static zqtest::CModule& m() {
    // Loaded once and kept: a host loads the module once.
    static zqtest::CModule s_oModule(zqtest::defaultModulePath(), false);
    return s_oModule;
  }

  void SetUp() override {
    ASSERT_TRUE(zqtest::curlProbeInterposes()) << "the probe must stand in front of libcurl";
    m().GloalFilterRelease();
    zqtest::curlProbeReset();
    m_oLog.clear();
  }
  void TearDown() override { m().GloalFilterRelease(); }

  zqtest::CLogCapture m_oLog;
};

TEST_F(CurlGlobal, FirstInitalInitialisesAllOfLibcurlAndLogsAtInfo) {
  ASSERT_EQ(m().GloalFilterInital(), SRC_OK);
  const zqtest::tagCurlProbeCounts stCounts = zqtest::curlProbeCounts();
  EXPECT_EQ(stCounts.ullGlobalInit, 1u);
  EXPECT_EQ(stCounts.lLastGlobalInitFlags, CURL_GLOBAL_ALL);
  EXPECT_EQ(stCounts.total(), 1u);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], kInitOkLine);
}

TEST_F(CurlGlobal, SecondInitalCallsNoLibcurlAndLogsNothing) {
  ASSERT_EQ(m().GloalFilterInital(), SRC_OK);
  zqtest::curlProbeReset();
  m_oLog.clear();
  EXPECT_EQ(m().GloalFilterInital(), SRC_OK);
  EXPECT_EQ(m().GloalFilterInital(), SRC_OK);
  EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

TEST_F(CurlGlobal, FailedInitalLogsTheCurlCodeAndTheNextCallRetries) {
  for (CURLcode enCode : {CURLE_FAILED_INIT, CURLE_OUT_OF_MEMORY}) {
    SCOPED_TRACE(static_cast<int>(enCode));
    zqtest::curlProbeReset();
    m_oLog.clear();
    zqtest::curlProbeFailGlobalInit(enCode);
    EXPECT_EQ(m().GloalFilterInital(), SRC_ERR_FAILED);
    auto vecLines = m_oLog.records();
    ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
    zqtest::expectLine(vecLines[0], {LOG_LEVEL_ERROR, static_cast<uint32_t>(enCode),
                                     "zq_image_source", kInitFailFormat,
                                     "[GloalFilterInital] Failed to global initial curl library."});

    // Not marked initialised: the next call tries libcurl again.
    m_oLog.clear();
    EXPECT_EQ(m().GloalFilterInital(), SRC_OK);
    EXPECT_EQ(zqtest::curlProbeCounts().ullGlobalInit, 2u);
    vecLines = m_oLog.records();
    ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
    zqtest::expectLine(vecLines[0], kInitOkLine);

    // Only the successful initialisation is cleaned up.
    m().GloalFilterRelease();
    EXPECT_EQ(zqtest::curlProbeCounts().ullGlobalCleanup, 1u);
  }
}

TEST_F(CurlGlobal, FailedInitalLeavesNothingForReleaseToClean) {
  zqtest::curlProbeFailGlobalInit(CURLE_FAILED_INIT);
  ASSERT_EQ(m().GloalFilterInital(), SRC_ERR_FAILED);
  m_oLog.clear();
  m().GloalFilterRelease();
  EXPECT_EQ(zqtest::curlProbeCounts().ullGlobalCleanup, 0u);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], kReleaseLine);
}

TEST_F(CurlGlobal, ReleaseWithoutInitalCallsNoLibcurlAndStillLogsAtError) {
  m().GloalFilterRelease();
  EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], kReleaseLine);
}

TEST_F(CurlGlobal, ReleaseTwiceCleansUpOnceAndLogsTwice) {
  ASSERT_EQ(m().GloalFilterInital(), SRC_OK);
  zqtest::curlProbeReset();
  m_oLog.clear();
  m().GloalFilterRelease();
  m().GloalFilterRelease();
  const zqtest::tagCurlProbeCounts stCounts = zqtest::curlProbeCounts();
  EXPECT_EQ(stCounts.ullGlobalCleanup, 1u);
  EXPECT_EQ(stCounts.total(), 1u);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 2u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], kReleaseLine);
  zqtest::expectLine(vecLines[1], kReleaseLine);
}

TEST_F(CurlGlobal, InitalAfterReleaseInitialisesAgain) {
  ASSERT_EQ(m().GloalFilterInital(), SRC_OK);
  m().GloalFilterRelease();
  m_oLog.clear();
  ASSERT_EQ(m().GloalFilterInital(), SRC_OK);
  const zqtest::tagCurlProbeCounts stCounts = zqtest::curlProbeCounts();
  EXPECT_EQ(stCounts.ullGlobalInit, 2u);
  EXPECT_EQ(stCounts.ullGlobalCleanup, 1u);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], kInitOkLine);
  m().GloalFilterRelease();
  EXPECT_EQ(zqtest::curlProbeCounts().ullGlobalCleanup, 2u);
}

}  // namespace
