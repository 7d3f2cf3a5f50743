// The filter object through the host's interfaces: stub slots, name, the
// header of its first packet, destruction, and the basics of opening and
// closing. libcurl calls are counted and failed through the probe, platform
// memory through the stand-in's counters and fault control.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "curl_probe.h"
#include "log_capture.h"
#include "log_expect.h"
#include "module_loader.h"
#include "zq_platform_control.h"
#include "picture_compare.h"

namespace {

// Expected log lines carry both the unexpanded format and the expanded text, so a change to either
// one fails the test.
constexpr const char* kAlreadyOpenFormat = "[%s] %s have open http source.";
constexpr const char* kOpenFailedFormat = "[%s] %s failed to open http source.";
constexpr const char* kNoMemoryFormat = "[%s] %s Failed to malloc memory, system error is %ld";
constexpr const char* kNoCurlObjectFormat = "[%s] %s failed to create one curl object.";

// Each test runs against the shared module and measures itself as a difference from counters taken
// in SetUp. Filters made through create() are deleted in TearDown, which then checks that the
// number of live platform blocks is back where it began.
class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zqtest::curlProbeInterposes()) << "the probe must stand in front of libcurl";
    m();  // loads the module and initialises libcurl before the counts start
    zqtest::curlProbeReset();
    m_oLog.clear();
    // The platform counters run on across tests in one process, so this snapshot, taken once the
    // module is loaded, is the zero point for the helpers below.
    m_stBefore = zqPlatformAllocStats();
  }
  void TearDown() override {
    // A test that stops early at an ASSERT may leave an allocation fault armed, so it is cleared
    // before the filters are deleted.
    zqPlatformFailMalloc(0, 0);
    // Some tests delete their own filter first, as those on ports 230 and 231 do, so this also
    // runs for ports whose filter is already gone; the result is ignored.
    for (uint32_t ulPort : m_vecPorts) m().deleteSourceFilter(ulPort);
    // Whatever a test did, deleting its filters gives all memory back.
    EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, m_stBefore.ullLiveBlocks);
  }

  static zqtest::CModule& m() { return zqtest::module(); }

  // The port is recorded before the creation, so TearDown covers it whatever the outcome. An
  // ASSERT cannot be used in a function that returns a value, so callers check for null themselves
  // before using the pointer.
  CISourceFilter* create(uint32_t ulPort, const std::string& strName = "filter") {
    m_vecPorts.push_back(ulPort);
    CISourceFilter* pFilter = m().createSourceFilter(ulPort, strName);
    EXPECT_NE(pFilter, nullptr);
    return pFilter;
  }

  static std::string portTag(uint32_t ulPort) { return "[PortID: " + std::to_string(ulPort) + "]"; }

  uint64_t mallocCalls() const { return zqPlatformAllocStats().ullMallocCalls - m_stBefore.ullMallocCalls; }
  uint64_t freeCalls() const { return zqPlatformAllocStats().ullFreeCalls - m_stBefore.ullFreeCalls; }
  // Signed, so that freeing more than was taken since SetUp shows as a negative number and not as
  // a huge unsigned one.
  int64_t liveBlocks() const {
    return static_cast<int64_t>(zqPlatformAllocStats().ullLiveBlocks) -
           static_cast<int64_t>(m_stBefore.ullLiveBlocks);
  }

  zqtest::CLogCapture m_oLog;
  tagZqAllocStats m_stBefore{};
  std::vector<uint32_t> m_vecPorts;
};

// The closed pass comes first because the filter stays open after the second one; the checks after
// the loop rely on that.
TEST_F(Filter, StubSlotsAnswerZeroAndTouchNothingOpenOrClosed) {
  CISourceFilter* pFilter = create(201, "stubs");
  ASSERT_NE(pFilter, nullptr);
  CIMediaOperate* pMedia = m().getMediaOperateInstance(201);
  ASSERT_NE(pMedia, nullptr);
  for (bool bOpen : {false, true}) {
    SCOPED_TRACE(bOpen ? "open" : "closed");
    if (bOpen) {
      ASSERT_EQ(pFilter->openDestSource(), SRC_OK);
    }
    // Resetting after the open keeps the calls made by the open itself out of the zero counts
    // expected below.
    zqtest::curlProbeReset();
    m_oLog.clear();
    const tagZqAllocStats stAlloc = zqPlatformAllocStats();
    // The arguments include zero, the largest signed value and all bits set, so a slot that acted
    // on or echoed its argument would show.
    for (uint32_t ulArg : {0u, 1u, 14403u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      EXPECT_EQ(pFilter->reservedControl(ulArg), 0u);
      pFilter->reservedSetParam(ulArg, ~ulArg);
      pFilter->reservedNotify(ulArg);
      EXPECT_EQ(pMedia->reservedOperate1(ulArg), 0u);
      EXPECT_EQ(pMedia->reservedOperate2(ulArg), 0u);
      EXPECT_EQ(pMedia->reservedOperate3(ulArg), 0u);
      EXPECT_EQ(pMedia->reservedOperate4(ulArg), 0u);
      EXPECT_EQ(pMedia->reservedOperate5(ulArg), 0u);
      EXPECT_EQ(pMedia->reservedOperate6(ulArg), 0u);
      pMedia->reservedNotify7(ulArg);
      EXPECT_EQ(pMedia->reservedQuery8(), 0u);
      EXPECT_EQ(pMedia->reservedQuery9(), 0u);
      EXPECT_EQ(pMedia->reservedOperate10(ulArg), 0u);
      pMedia->reservedNotify11(ulArg);
    }
    EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
    EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
    EXPECT_EQ(zqPlatformAllocStats().ullMallocCalls, stAlloc.ullMallocCalls);
    EXPECT_EQ(zqPlatformAllocStats().ullFreeCalls, stAlloc.ullFreeCalls);
    EXPECT_EQ(pFilter->getFilterName(), "stubs");
  }
  // Still open, with its handle: the stubs changed no state.
  EXPECT_EQ(pFilter->openDestSource(), SRC_ERR_ALREADY_OPEN);
  // The probe was last reset after the open, so the single cleanup counted next can only come from
  // this close.
  pFilter->closeDestSource();
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
}

TEST_F(Filter, GetFilterNameReturnsACopyOfTheNameGivenAtCreation) {
  // The explicit length of 10 keeps the NUL and the six characters after it; built from the bare
  // literal, the string would end at "nul". The other names cover empty, long and non-ASCII text.
  const std::vector<std::string> vecNames = {"", "cam-1", std::string("nul\0inside", 10),
                                             std::string(4000, 'n'), "\xE5\x90\x8D"};
  uint32_t ulPort = 210;
  for (const std::string& strName : vecNames) {
    SCOPED_TRACE(strName.size());
    std::string strCallerCopy = strName;
    CISourceFilter* pFilter = create(ulPort++, strCallerCopy);
    ASSERT_NE(pFilter, nullptr);
    // Overwriting the caller's string would expose a filter that had kept a reference to it; the
    // name is then read twice to show that reading does not use it up.
    strCallerCopy.assign("changed by the host afterwards");
    EXPECT_EQ(pFilter->getFilterName(), strName);
    EXPECT_EQ(pFilter->getFilterName(), strName);
  }
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

// The header of the first packet that a new filter produces shows its
// template: zeros except the head code 7 in byte 13, plus what the first
// packet of the first picture sets (flags, code 6, length, sequence 1).
struct tagFirstPacketCase {
  // Also used as the test name suffix, so it may hold only letters, digits and underscores, as
  // googletest requires.
  const char* pcName;
  uint32_t ulPictureLen;
  unsigned char aucHeader[20];
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const tagFirstPacketCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

// Deriving from Filter gives each parameterised case the same probe reset and the same memory
// check at the end.
class FirstPacket : public Filter, public ::testing::WithParamInterface<tagFirstPacketCase> {};

TEST_P(FirstPacket, HeaderOfANewFilter) {
  const tagFirstPacketCase& stCase = GetParam();
  CISourceFilter* pFilter = create(220, stCase.pcName);
  ASSERT_NE(pFilter, nullptr);
  ASSERT_EQ(pFilter->openDestSource(), SRC_OK);
  std::string strPicture(stCase.ulPictureLen, '\0');
  for (size_t i = 0; i < strPicture.size(); ++i) strPicture[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(pFilter->sendDataPacket(strPicture.data(), stCase.ulPictureLen, 0), SRC_OK);

  char acBuffer[PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD];
  CDataPacket stPacket{};
  uint32_t ulResult = SRC_ERR_NO_PACKET;
  // A few polls: the first moves the queued picture in, a later one cuts.
  for (int iPoll = 0; iPoll < 10 && ulResult != SRC_OK; ++iPoll) {
    stPacket.setBufferAddr(acBuffer);
    stPacket.setBufferLen(sizeof(acBuffer));
    ulResult = pFilter->readDataPacket(&stPacket);
    ASSERT_TRUE(ulResult == SRC_OK || ulResult == SRC_ERR_NO_PACKET) << ulResult;
  }
  ASSERT_EQ(ulResult, SRC_OK);
  const uint32_t ulPayload = std::min(stCase.ulPictureLen, MAX_PACKET_PAYLOAD);
  ASSERT_EQ(stPacket.getBufferLen(), PACKET_HEAD_LEN + ulPayload);
  EXPECT_EQ(std::vector<unsigned char>(acBuffer, acBuffer + PACKET_HEAD_LEN),
            std::vector<unsigned char>(stCase.aucHeader, stCase.aucHeader + PACKET_HEAD_LEN));
  EXPECT_TRUE(zqtest::samePicture(std::string(acBuffer + PACKET_HEAD_LEN, ulPayload), strPicture.substr(0, ulPayload)));
}

// Bytes 14 and 15 hold the length, low byte first: 0x01 0x00 is 1 and 0xE8 0x07 is 2024. Byte 8 is
// 0x82 when the first packet is also the last of its picture and 0x02 when more follow, so the two
// cases differ there by the bit 0x80.
INSTANTIATE_TEST_SUITE_P(
    Filter, FirstPacket,
    ::testing::Values(
        tagFirstPacketCase{"OneByte", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x06, 0, 0, 0, 0x07,
                                          0x01, 0x00, 0x01, 0, 0, 0}},
        tagFirstPacketCase{"TwoPackets", MAX_PACKET_PAYLOAD + 1,
                           {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x06, 0, 0, 0, 0x07, 0xE8, 0x07,
                            0x01, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<tagFirstPacketCase>& stInfo) {
      return std::string(stInfo.param.pcName);
    });

TEST_F(Filter, DestroyingANeverOpenedFilterFreesNothingCallsNoCurlLogsNothing) {
  CISourceFilter* pFilter = create(230, "never opened");
  ASSERT_NE(pFilter, nullptr);
  EXPECT_EQ(pFilter->getFilterName(), "never opened");
  EXPECT_EQ(m().deleteSourceFilter(230), SRC_OK);
  // Zero here covers creation as well as deletion, so the filter object itself does not come from
  // the platform allocator.
  EXPECT_EQ(mallocCalls(), 0u);
  EXPECT_EQ(freeCalls(), 0u);
  EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

TEST_F(Filter, DestroyingAnOpenFilterWithAQueuedPictureReleasesEverything) {
  CISourceFilter* pFilter = create(231);
  ASSERT_NE(pFilter, nullptr);
  ASSERT_EQ(pFilter->openDestSource(), SRC_OK);
  const std::string strPicture(300, 'q');
  // The picture is never read, so its slot still owns storage when the filter is deleted. Deletion
  // has to free that as well as do the work of a close.
  ASSERT_EQ(pFilter->sendDataPacket(strPicture.data(), strPicture.size(), 0), SRC_OK);
  ASSERT_EQ(liveBlocks(), 2);  // picture buffer and one slot
  m_oLog.clear();
  EXPECT_EQ(m().deleteSourceFilter(231), SRC_OK);
  EXPECT_EQ(liveBlocks(), 0);
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

TEST_F(Filter, OpenTakesAHandleAndTheBufferAndASecondOpenIsRefused) {
  CISourceFilter* pFilter = create(240);
  ASSERT_NE(pFilter, nullptr);
  ASSERT_EQ(pFilter->openDestSource(), SRC_OK);
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyInit, 1u);
  // The one block is the picture buffer, as the requested byte count confirms; a slot takes
  // storage only when a picture is pushed.
  EXPECT_EQ(liveBlocks(), 1);
  EXPECT_EQ(zqPlatformAllocStats().ullBytesRequested - m_stBefore.ullBytesRequested,
            PICTURE_BUF_SIZE);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();

  // The caller gets SRC_ERR_ALREADY_OPEN while the log record carries SRC_ERR_FAILED; the two
  // codes differ and both are checked.
  EXPECT_EQ(pFilter->openDestSource(), SRC_ERR_ALREADY_OPEN);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0],
                     {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "zq_image_source", kAlreadyOpenFormat,
                      "[CImageSource::openDestSource] " + portTag(240) + " have open http source."});
  // Nothing new was made, nothing was given back.
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyInit, 1u);
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 0u);
  EXPECT_EQ(mallocCalls(), 1u);
  EXPECT_EQ(liveBlocks(), 1);

  m_oLog.clear();
  pFilter->closeDestSource();
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
  EXPECT_EQ(liveBlocks(), 0);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

// The curl handle is made before the buffer is requested, so a failed allocation has to undo it.
// The probe is not reset between rounds, and ullOpens is the running total that both the init and
// the cleanup counts must match.
TEST_F(Filter, PictureBufferFailureReportsTheSystemErrorReleasesTheHandleAndRetries) {
  CISourceFilter* pFilter = create(250);
  ASSERT_NE(pFilter, nullptr);
  uint64_t ullOpens = 0;
  // Two different error numbers show that the logged value comes from the failed call and is not a
  // constant.
  for (int32_t lError : {ENOMEM, EAGAIN}) {
    SCOPED_TRACE(lError);
    m_oLog.clear();
    zqPlatformFailMalloc(1, lError);
    EXPECT_EQ(pFilter->openDestSource(), SRC_ERR_NO_MEMORY);
    ++ullOpens;
    const auto vecLines = m_oLog.records();
    ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
    zqtest::expectLine(vecLines[0],
                       {LOG_LEVEL_ERROR, SRC_ERR_NO_MEMORY, "zq_image_source", kNoMemoryFormat,
                        "[CImageSource::openDestSource] " + portTag(250) +
                            " Failed to malloc memory, system error is " + std::to_string(lError)});
    // The handle made for this opening is gone again; the filter is closed.
    EXPECT_EQ(zqtest::curlProbeCounts().ullEasyInit, ullOpens);
    EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, ullOpens);
    EXPECT_EQ(liveBlocks(), 0);
    m_oLog.clear();
    // Closing after the failed open must not clean up the handle a second time, so the count stays
    // at ullOpens.
    pFilter->closeDestSource();
    EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, ullOpens);
  }
  // The fault is spent: a new opening makes a new handle and the buffer.
  EXPECT_EQ(pFilter->openDestSource(), SRC_OK);
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyInit, ullOpens + 1);
  EXPECT_EQ(liveBlocks(), 1);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

// The handle comes first, so when it fails no buffer is requested and the malloc count stays at
// zero. The connection object logs before the filter that called it, which fixes the order of the
// two lines.
TEST_F(Filter, HandleCreationFailureLogsBothLinesAllocatesNothingAndRetries) {
  CISourceFilter* pFilter = create(260);
  ASSERT_NE(pFilter, nullptr);
  zqtest::curlProbeFailEasyInit(1);
  EXPECT_EQ(pFilter->openDestSource(), SRC_ERR_OPEN_FAILED);
  const auto vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 2u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "http_connection_svr",
                                   kNoCurlObjectFormat,
                                   "[CHttpConnectionSvr::initHttp] " + portTag(260) +
                                       " failed to create one curl object."});
  zqtest::expectLine(vecLines[1], {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "zq_image_source",
                                   kOpenFailedFormat,
                                   "[CImageSource::openDestSource] " + portTag(260) +
                                       " failed to open http source."});
  EXPECT_EQ(mallocCalls(), 0u);
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 0u);  // there was no handle

  // Still closed: closing touches no HTTP object; opening tries again.
  m_oLog.clear();
  pFilter->closeDestSource();
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 0u);
  EXPECT_EQ(pFilter->openDestSource(), SRC_OK);
  // The probe counts the refused attempt too, so the successful retry makes two.
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyInit, 2u);
  EXPECT_EQ(liveBlocks(), 1);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

TEST_F(Filter, CloseOfANeverOpenedFilterTouchesNoHttpObject) {
  CISourceFilter* pFilter = create(270);
  ASSERT_NE(pFilter, nullptr);
  pFilter->closeDestSource();
  // A repeated close must be as harmless as the first.
  pFilter->closeDestSource();
  EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
  EXPECT_EQ(mallocCalls(), 0u);
  EXPECT_EQ(freeCalls(), 0u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();

  // A picture pushed while closed has slot storage; closing frees only that.
  const std::string strPicture(100, 'c');
  // Pushing works on a closed filter: the picture is copied into one slot block, with no picture
  // buffer beside it.
  ASSERT_EQ(pFilter->sendDataPacket(strPicture.data(), strPicture.size(), 0), SRC_OK);
  ASSERT_EQ(liveBlocks(), 1);
  m_oLog.clear();
  pFilter->closeDestSource();
  EXPECT_EQ(liveBlocks(), 0);
  EXPECT_EQ(freeCalls(), 1u);
  pFilter->closeDestSource();
  // The count stays at one, so the first close also left the slot marked as empty and the second
  // finds nothing to free.
  EXPECT_EQ(freeCalls(), 1u);
  EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

}  // namespace
