// The stand-in host platform itself: its stderr lines, its level threshold
// (also from ZQ_LOG_LEVEL), the log sink, the allocation fault control and
// the sleep hook that the other tests rely on.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "log_capture.h"
#include "zelt_platform.h"
#include "zq_platform_control.h"

namespace {

// Redirects file descriptor 2 into a temporary file while it lives.
class CStderrCapture {
 public:
  // The members initialise in declaration order, so dup keeps the real stderr before dup2 replaces
  // it. If tmpfile failed, descriptor 2 is left alone and ok() reports false.
  CStderrCapture() : m_pFile(tmpfile()), m_iSaved(dup(STDERR_FILENO)) {
    // Text still buffered for the old target has to leave now, or it would end up in the temporary
    // file.
    fflush(stderr);
    if (m_pFile != nullptr) dup2(fileno(m_pFile), STDERR_FILENO);
  }
  ~CStderrCapture() {
    // Flushed while descriptor 2 is still the temporary file, so that captured text cannot spill
    // onto the real stderr.
    fflush(stderr);
    dup2(m_iSaved, STDERR_FILENO);
    close(m_iSaved);
    if (m_pFile != nullptr) fclose(m_pFile);
  }
  // A copy would restore and close the same saved descriptor a second time.
  CStderrCapture(const CStderrCapture&) = delete;
  CStderrCapture& operator=(const CStderrCapture&) = delete;

  // Must hold before text() is called, which uses m_pFile without a null check.
  bool ok() const { return m_pFile != nullptr && m_iSaved >= 0; }

  // Can be called while the capture is still running. Descriptor 2 and m_pFile share one file
  // offset, so rewind moves the write position too; reading through to the end puts it back, and
  // later output is appended.
  std::string text() const {
    fflush(stderr);
    std::string strAll;
    rewind(m_pFile);
    char acChunk[4096];
    size_t uRead;
    while ((uRead = fread(acChunk, 1, sizeof(acChunk), m_pFile)) > 0) strAll.append(acChunk, uRead);
    return strAll;
  }

 private:
  FILE* m_pFile;
  int m_iSaved;
};

// True when strLine is "YYYY-MM-DD HH:MM:SS.mmm", a space, pcLevel, one or
// more spaces and then exactly strRest.
bool isStampedLine(const std::string& strLine, const char* pcLevel, const std::string& strRest) {
  // A 'd' stands for any digit and every other character for itself, including the final space.
  // Only the shape is checked: a month of 99 would pass.
  const std::string strShape = "dddd-dd-dd dd:dd:dd.ddd ";
  // Keeps the indexing below in bounds, and the start position of the level comparison valid.
  if (strLine.size() < strShape.size()) return false;
  for (size_t i = 0; i < strShape.size(); ++i) {
    const bool bDigit = strLine[i] >= '0' && strLine[i] <= '9';
    if (strShape[i] == 'd' ? !bDigit : strLine[i] != strShape[i]) return false;
  }
  const std::string strLevel(pcLevel);
  if (strLine.compare(strShape.size(), strLevel.size(), strLevel) != 0) return false;
  size_t uPos = strShape.size() + strLevel.size();
  // At least one space must follow the level, so "WARNING" is not taken for "WARN".
  if (uPos >= strLine.size() || strLine[uPos] != ' ') return false;
  while (uPos < strLine.size() && strLine[uPos] == ' ') ++uPos;
  // Compares to the end of the text, newline included, so a second line or trailing text fails.
  // strRest must not begin with a space, because the loop above has skipped them all.
  return strLine.compare(uPos, std::string::npos, strRest) == 0;
}

// The threshold is shared by the whole process, so each test puts back the one it found.
class PlatformLog : public ::testing::Test {
 protected:
  void SetUp() override { m_iThreshold = zqPlatformLogThreshold(); }
  void TearDown() override { zqPlatformSetLogThreshold(m_iThreshold); }
  int m_iThreshold = 0;
};

TEST_F(PlatformLog, StderrLineCarriesLevelCodeHexModuleFileLineAndMessage) {
  const struct {
    tagZqLogLevel enLevel;
    const char* pcName;
  } astLevels[] = {{LOG_LEVEL_DEBUG, "DEBUG"},
                   {LOG_LEVEL_INFO, "INFO"},
                   {LOG_LEVEL_WARN, "WARN"},
                   {LOG_LEVEL_ERROR, "ERROR"}};
  // The lowest level, so that all four rows reach stderr.
  zqPlatformSetLogThreshold(LOG_LEVEL_DEBUG);
  for (const auto& stLevel : astLevels) {
    SCOPED_TRACE(stLevel.pcName);
    std::string strText;
    {
      // The text is taken inside this block because the file is gone once the capture ends. A
      // failing ASSERT returns from the test, and the destructor still restores stderr.
      CStderrCapture oErr;
      ASSERT_TRUE(oErr.ok());
      CZQWriteLog::writeLog(stLevel.enLevel, 14403u, 0x6000002u, "zq_image_source", 123u,
                            "[%s] %s value %lu", "Op::name", "[PortID: 7]", 99ul);
      strText = oErr.text();
    }
    EXPECT_TRUE(isStampedLine(strText, stLevel.pcName,
                              "code=14403 module=0x6000002 zq_image_source:123 "
                              "[Op::name] [PortID: 7] value 99\n"))
        << strText;
  }
}

TEST_F(PlatformLog, SinkSeesEveryFieldAndLongTextsWhole) {
  zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);  // stderr silent
  zqtest::CLogCapture oLog;
  const std::string strLong(3000, 'x');  // past any small fixed buffer
  CZQWriteLog::writeLog(LOG_LEVEL_DEBUG, 7u, 0x6000001u, "http_connection_svr", 77u,
                        "[%s] %s long %s end", "read_callback", "[PortID: 1]", strLong.c_str());
  const auto vecLines = oLog.records();
  ASSERT_EQ(vecLines.size(), 1u);
  EXPECT_EQ(vecLines[0].enLevel, LOG_LEVEL_DEBUG);
  EXPECT_EQ(vecLines[0].ulErrorCode, 7u);
  EXPECT_EQ(vecLines[0].ulModuleID, 0x6000001u);
  EXPECT_EQ(vecLines[0].strFileName, "http_connection_svr");
  EXPECT_EQ(vecLines[0].ulLine, 77u);
  // The record carries the format as passed, next to the expanded text.
  EXPECT_EQ(vecLines[0].strFormat, "[%s] %s long %s end");
  EXPECT_EQ(vecLines[0].strText, "[read_callback] [PortID: 1] long " + strLong + " end");
}

// A line is written when its level is at or above the threshold: INFO passes at INFO, WARN is
// dropped at ERROR, and one above ERROR silences even ERROR. The sink gets its record in the
// dropped cases too.
TEST_F(PlatformLog, ThresholdDecidesWhatReachesStderrButNotTheSink) {
  const struct {
    int iThreshold;
    tagZqLogLevel enLevel;
    bool bWritten;
  } astCases[] = {
      {LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, true},  {LOG_LEVEL_INFO, LOG_LEVEL_DEBUG, false},
      {LOG_LEVEL_INFO, LOG_LEVEL_INFO, true},    {LOG_LEVEL_ERROR, LOG_LEVEL_WARN, false},
      {LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, true},  {LOG_LEVEL_ERROR + 1, LOG_LEVEL_ERROR, false},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE("threshold " + std::to_string(stCase.iThreshold) + " level " +
                 std::to_string(stCase.enLevel));
    zqPlatformSetLogThreshold(stCase.iThreshold);
    EXPECT_EQ(zqPlatformLogThreshold(), stCase.iThreshold);
    // A new capture for each row, so the count of one below belongs to that row alone.
    zqtest::CLogCapture oLog;
    std::string strText;
    {
      CStderrCapture oErr;
      ASSERT_TRUE(oErr.ok());
      CZQWriteLog::writeLog(stCase.enLevel, 0u, 0x6000002u, "zq_image_source", 1u, "marker");
      strText = oErr.text();
    }
    EXPECT_EQ(strText.find("marker") != std::string::npos, stCase.bWritten) << strText;
    EXPECT_EQ(oLog.records().size(), 1u);
  }
}

// Whole texts only: "12" and "warning" are refused although they begin with a valid digit or name,
// and so is " info" for its leading space. Digits count from 1 to 5.
TEST(PlatformLogLevel, ParsesNamesAndDigits) {
  const struct {
    const char* pcText;
    int iLevel;
  } astCases[] = {
      {"debug", 1}, {"info", 2},  {"warn", 3}, {"error", 4}, {"off", 5},  {"WARN", 3},
      {"Error", 4}, {"1", 1},     {"5", 5},    {"0", -1},    {"6", -1},   {"12", -1},
      {"", -1},     {"warning", -1}, {" info", -1}, {nullptr, -1},
  };
  for (const auto& stCase : astCases) {
    EXPECT_EQ(zqPlatformParseLogLevel(stCase.pcText), stCase.iLevel)
        << (stCase.pcText ? stCase.pcText : "(null)");
  }
}

// The threshold is read from ZQ_LOG_LEVEL when the service is first used.
// Each case runs in a fresh child process (re-executed, so nothing has
// logged there yet) that sets the variable and exits with the threshold.
TEST(PlatformLogLevel, EnvironmentSetsTheStartingThreshold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An unknown word such as "loud" gives the same threshold as an unset variable, 2.
  const struct {
    const char* pcValue;  // null: variable unset
    int iThreshold;
  } astCases[] = {{"warn", 3}, {"off", 5}, {"Error", 4}, {"1", 1}, {"loud", 2}, {nullptr, 2}};
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcValue ? stCase.pcValue : "(unset)");
    // The threshold travels back as the exit status, which has room for such small values.
    EXPECT_EXIT(
        {
          if (stCase.pcValue) {
            // The final 1 overwrites a value inherited from the parent's environment.
            setenv("ZQ_LOG_LEVEL", stCase.pcValue, 1);
          } else {
            unsetenv("ZQ_LOG_LEVEL");
          }
          _exit(zqPlatformLogThreshold());
        },
        ::testing::ExitedWithCode(stCase.iThreshold), "");
  }
}

// Which of the next six ZELT_malloc calls fail with lError ('F'), fail
// otherwise ('?') or succeed ('.').
std::string nextSixCalls(int32_t lError) {
  std::string strPattern;
  for (int i = 0; i < 6; ++i) {
    void* pBlock = ZELT_malloc(0x6000002u, 16);
    if (pBlock == nullptr) {
      strPattern += ZELT_getlasterr() == lError ? 'F' : '?';
    } else {
      strPattern += '.';
      // Freed at once, so the six calls leave no live block behind.
      ZELT_free(&pBlock);
    }
  }
  return strPattern;
}

// With nth 2 and repeat 3, call 1 succeeds, calls 2 to 4 fail and calls 5 and 6 succeed, which
// gives ".FFF..".
TEST(PlatformMemory, FailMallocFailsTheNthCallAndTheRepeatsAfterIt) {
  const struct {
    uint32_t ulNth;
    uint32_t ulRepeat;
    const char* pcPattern;
  } astCases[] = {
      {1, 1, "F....."}, {3, 1, "..F..."}, {2, 3, ".FFF.."}, {6, 1, ".....F"}, {1, 6, "FFFFFF"},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE("nth " + std::to_string(stCase.ulNth) + " repeat " +
                 std::to_string(stCase.ulRepeat));
    // The counters run on across tests, so only differences are compared. For ".FFF.." they are 6
    // malloc calls, 3 failed and 3 freed, with the live count unchanged.
    const tagZqAllocStats stBefore = zqPlatformAllocStats();
    zqPlatformFailMalloc(stCase.ulNth, ENOMEM, stCase.ulRepeat);
    const std::string strPattern = nextSixCalls(ENOMEM);
    EXPECT_EQ(strPattern, stCase.pcPattern);
    const tagZqAllocStats stAfter = zqPlatformAllocStats();
    const uint64_t ullFailed = std::count(strPattern.begin(), strPattern.end(), 'F');
    EXPECT_EQ(stAfter.ullMallocCalls - stBefore.ullMallocCalls, 6u);
    EXPECT_EQ(stAfter.ullFailedCalls - stBefore.ullFailedCalls, ullFailed);
    EXPECT_EQ(stAfter.ullFreeCalls - stBefore.ullFreeCalls, 6u - ullFailed);
    EXPECT_EQ(stAfter.ullLiveBlocks, stBefore.ullLiveBlocks);
  }
  // A fault fires once: the calls after it succeed.
  EXPECT_EQ(nextSixCalls(ENOMEM), "......");
}

TEST(PlatformMemory, FailMallocZeroCancelsAPendingFaultAndErrorsAreKept) {
  zqPlatformFailMalloc(2, EAGAIN);
  // Without this cancel the second of the next six calls would fail.
  zqPlatformFailMalloc(0, 0);
  EXPECT_EQ(nextSixCalls(EAGAIN), "......");
  // Different codes show that the caller's own error is reported: a fixed ENOMEM would turn the
  // EAGAIN and EPERM rows into "?.....".
  for (int32_t lError : {EAGAIN, EPERM, ENOMEM}) {
    zqPlatformFailMalloc(1, lError);
    EXPECT_EQ(nextSixCalls(lError), "F.....") << lError;
  }
}

TEST(PlatformMemory, ZeroSizeGetsABlockAndFreeOfNullDoesNothing) {
  const tagZqAllocStats stBefore = zqPlatformAllocStats();
  void* pBlock = ZELT_malloc(0x6000002u, 0);
  // Standard malloc may return null for size 0; this one has to return a block that counts as
  // live.
  ASSERT_NE(pBlock, nullptr);
  EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, stBefore.ullLiveBlocks + 1);
  ZELT_free(&pBlock);
  // Both forms of null are tried, a pointer that holds null and a null address. Neither may raise
  // the free count, so it grows by one in total.
  void* pNull = nullptr;
  ZELT_free(&pNull);
  ZELT_free(nullptr);
  const tagZqAllocStats stAfter = zqPlatformAllocStats();
  EXPECT_EQ(stAfter.ullLiveBlocks, stBefore.ullLiveBlocks);
  EXPECT_EQ(stAfter.ullFreeCalls, stBefore.ullFreeCalls + 1);
}

// The hook runs on the sleeping thread with the requested time, before the
// sleep; once removed it runs no more.
TEST(PlatformSleep, HookRunsInsideEverySleepUntilRemoved) {
  struct tagSeen {
    std::vector<uint32_t> vecMilliseconds;
    std::chrono::steady_clock::time_point tpCalled;
  } stSeen;
  // A lambda without captures converts to a plain function pointer, so the record reaches it
  // through the context argument.
  zqPlatformSetSleepHook(
      [](uint32_t ulMilliseconds, void* pContext) {
        tagSeen* pstSeen = static_cast<tagSeen*>(pContext);
        pstSeen->vecMilliseconds.push_back(ulMilliseconds);
        pstSeen->tpCalled = std::chrono::steady_clock::now();
      },
      &stSeen);
  ZELT_msleep(0);
  ZELT_msleep(30);
  // Taken before anything else runs, so the difference from tpCalled covers the 30 ms sleep.
  // tpCalled holds the time of the latest hook call, not that of the 0 ms one.
  const auto tpReturned = std::chrono::steady_clock::now();
  // The hook points at stSeen on this stack frame, so it must be gone before the test returns. The
  // 1 ms sleep that follows must add no entry.
  zqPlatformSetSleepHook(nullptr, nullptr);
  ZELT_msleep(1);
  EXPECT_EQ(stSeen.vecMilliseconds, (std::vector<uint32_t>{0, 30}));
  // The last call slept its 30 ms after the hook had run.
  EXPECT_GE(tpReturned - stSeen.tpCalled, std::chrono::milliseconds(30));
}

}  // namespace
