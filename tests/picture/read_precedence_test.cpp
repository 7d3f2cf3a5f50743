// The order of work in readDataPacket: rest of the current picture, then
// the named URL, then the queue, then a 15 ms wait; and when a filter is not
// ready to read at all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

const char* const INVALID_PARAMETER = "[%s] %s invalid parameter.";

using ReadPrecedence = FilterTest;

TEST_F(ReadPrecedence, UrlNamedWhileCuttingIsFetchedAfterTheLastPacket) {
  zqtest::CHttpTestServer& oServer = server();
  const std::string strRemote = makePicture(3000, 1);
  oServer.setPicture("r", strRemote);
  const std::string strFirst = makePicture(3 * 2024 + 7, 2);
  const std::string strQueued = makePicture(500, 3);
  push(strFirst);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  ASSERT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // loads strFirst
  ASSERT_EQ(oReader.readOnce(), SRC_OK);
  m_pFilter->setLocalAddr(oServer.url("/pic/r"), 0);
  push(strQueued);

  ASSERT_TRUE(oReader.readPictures(1, 10));
  EXPECT_EQ(oReader.calls(), 5u);  // 1 load + 4 packets
  EXPECT_EQ(oServer.requestCount(), 0u) << "fetched before the picture was sent";
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // the fetch
  EXPECT_EQ(oServer.requestCount(), 1u);
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 3u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[0], strFirst));
  EXPECT_TRUE(oReader.pictures()[1] == strRemote);
  EXPECT_TRUE(oReader.pictures()[2] == strQueued);
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

TEST_F(ReadPrecedence, UrlGoesAheadOfQueuedPicturesWhichFollowOldestFirst) {
  zqtest::CHttpTestServer& oServer = server();
  const std::string strRemote = makePicture(2500, 10);
  oServer.setPicture("r", strRemote);
  std::vector<std::string> vecWant{strRemote};
  for (uint32_t i = 0; i < 4; ++i) {
    vecWant.push_back(makePicture(100 + i * 900, 20 + i));
    push(vecWant.back());
  }
  m_pFilter->setLocalAddr(oServer.url("/pic/r"), 0);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), vecWant));
  EXPECT_EQ(oReader.sequences(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// Only the second of two URLs named before a read is fetched; each URL is
// tried once.
TEST_F(ReadPrecedence, EachNamedUrlIsTriedOnceAndTheLastNameWins) {
  zqtest::CHttpTestServer& oServer = server();
  oServer.setPicture("a", makePicture(100, 1));
  oServer.setPicture("b", makePicture(200, 2));
  zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
  prime(oReader);
  m_pFilter->setLocalAddr(oServer.url("/pic/a"), 0);
  m_pFilter->setLocalAddr(oServer.url("/pic/b"), 0);
  oReader.drain();
  EXPECT_EQ(oServer.requestTargets(), (std::vector<std::string>{"/pic/b"}));
  ASSERT_EQ(oReader.pictures().size(), 2u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[1], makePicture(200, 2)));
}

TEST_F(ReadPrecedence, PictureOfNPacketsTakesNPlusOneCalls) {
  const uint32_t aulSizes[] = {1, 2024, 2025, 10000};
  for (uint32_t ulSize : aulSizes) {
    SCOPED_TRACE("picture of " + std::to_string(ulSize) + " bytes");
    push(makePicture(ulSize, ulSize));
    zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
    const uint32_t ulPackets = (ulSize + 2023) / 2024;
    EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);
    for (uint32_t i = 0; i < ulPackets; ++i) EXPECT_EQ(oReader.readOnce(), SRC_OK);
    EXPECT_EQ(oReader.pictures().size(), 1u);
    EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);
  }
}

TEST_F(ReadPrecedence, ZeroBytePictureYieldsNoPacketAndTakesNoSequenceNumber) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  prime(oReader);
  push(std::string());
  push(std::string());
  const std::string strNext = makePicture(3000, 5);
  push(strNext);
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // loads the first empty one
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // the second
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // strNext
  EXPECT_EQ(oReader.packets(), 1u);                  // only prime's
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 2u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[1], strNext));
  EXPECT_EQ(oReader.sequences(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// With nothing to do the call waits about 15 ms; only a lower bound is
// checked, as a loaded machine may take longer.
TEST_F(ReadPrecedence, IdleCallWaits) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  prime(oReader);
  for (int i = 0; i < 3; ++i) {
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(10));
  }
}

// An open filter that never had a picture pushed is not ready: every call
// says so at level 1 and a named URL is not fetched until the first push.
TEST_F(ReadPrecedence, OpenFilterNeverPushedIsNotReadyAndFetchesNothing) {
  zqtest::CHttpTestServer& oServer = server();
  const std::string strRemote = makePicture(700, 7);
  oServer.setPicture("r", strRemote);
  m_pFilter->setLocalAddr(oServer.url("/pic/r"), 0);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  m_oLog.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(oReader.readOnce(), SRC_ERR_INVALID_PARAM);
  const auto vecLines = m_oLog.withFormat(INVALID_PARAMETER);
  ASSERT_EQ(vecLines.size(), 3u) << m_oLog.dump();
  for (const tagZqLogRecord& stLine : vecLines) {
    EXPECT_EQ(stLine.enLevel, LOG_LEVEL_DEBUG);
    EXPECT_EQ(stLine.ulErrorCode, SRC_ERR_INVALID_PARAM);
    EXPECT_EQ(stLine.ulModuleID, IMAGE_SOURCE_MODULE_ID);
    EXPECT_EQ(stLine.strFileName, "zq_image_source");
    EXPECT_EQ(stLine.strText,
              "[CImageSource::readDataPacket] " + pictest::portTag(m_ulPort) + " invalid parameter.");
  }
  EXPECT_EQ(oServer.requestCount(), 0u);

  const std::string strPushed = makePicture(50, 8);
  push(strPushed);
  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), std::vector<std::string>{strRemote, strPushed}));
}

using ReadClosedFilter = pictest::ClosedFilterTest;

// A filter that is not open refuses at level 4 even with pictures queued;
// the queued pictures wait for the opening.
TEST_F(ReadClosedFilter, NotOpenIsRefusedEvenWithPicturesQueued) {
  const std::string strPicture = makePicture(3000, 11);
  push(strPicture);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  m_oLog.clear();
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_INVALID_PARAM);
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "zq_image_source",
                                  INVALID_PARAMETER,
                                  "[CImageSource::readDataPacket] " + pictest::portTag(m_ulPort) +
                                      " invalid parameter."});
  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);
  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), std::vector<std::string>{strPicture}));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

}  // namespace
