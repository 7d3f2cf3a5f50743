// What a failed fetch and a close leave behind: nothing to cut. The next
// real picture comes out whole, starting with its first packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

// A failed fetch on a filter that never cut anything (all picture fields
// still at their start) must not make the unfilled picture buffer look like
// a picture.
TEST(Mends, FailedFetchOnANewFilterLeavesNoPhantomPicture) {
  zqtest::CHttpTestServer oServer;
  const std::string astrUrls[] = {pictest::closedPortUrl(), oServer.url("/status/404"),
                                  oServer.url("/bytes/2097153"), "file:///etc/hostname"};
  for (const std::string& strUrl : astrUrls) {
    SCOPED_TRACE(strUrl);
    const uint32_t ulPort = pictest::nextPort();
    CISourceFilter* pFilter = zqtest::module().createSourceFilter(ulPort, "mends");
    ASSERT_NE(pFilter, nullptr);
    ASSERT_EQ(pFilter->openDestSource(), SRC_OK);
    const std::string strPicture = makePicture(1500, 1);
    ASSERT_EQ(pFilter->sendDataPacket(strPicture.data(), 1500, 0), SRC_OK);
    pFilter->setLocalAddr(strUrl, 0);
    zqtest::CPictureReader oReader(pFilter, 2044, 1);
    EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // the failed fetch
    EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // loads the queued picture
    EXPECT_EQ(oReader.readOnce(), SRC_OK);
    oReader.drain(3);
    EXPECT_EQ(oReader.packets(), 1u);
    EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), std::vector<std::string>{strPicture}));
    EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
    EXPECT_EQ(zqtest::module().deleteSourceFilter(ulPort), SRC_OK);
  }
}

using MendsOnFilter = FilterTest;

// After a 0-byte picture the picture state has not been marked done; a
// failed fetch then must still leave nothing to cut.
TEST_F(MendsOnFilter, FailedFetchRightAfterAnEmptyPictureLeavesNothingToCut) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  prime(oReader);
  push(std::string());
  ASSERT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // loads the empty picture
  m_pFilter->setLocalAddr(server().url("/status/500"), 0);
  const std::string strNext = makePicture(3000, 2);
  push(strNext);
  ASSERT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // the failed fetch
  oReader.drain();
  EXPECT_EQ(oReader.packets(), 1u + 2u);
  ASSERT_EQ(oReader.pictures().size(), 2u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[1], strNext));
  EXPECT_EQ(oReader.sequences(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// Closing ends the picture being cut: after the new opening nothing is cut
// from the fresh buffer, and the next packet is the first one of the next
// picture, with the next sequence number.
TEST_F(MendsOnFilter, CloseEndsThePictureBeingCut) {
  zqtest::CPictureReader oBefore(m_pFilter, 2044, 1);
  push(makePicture(10000, 1));
  ASSERT_EQ(oBefore.readOnce(), SRC_ERR_NO_PACKET);
  ASSERT_EQ(oBefore.readOnce(), SRC_OK);
  ASSERT_EQ(oBefore.readOnce(), SRC_OK);
  m_pFilter->closeDestSource();
  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);

  // Sequence 2 must be a first packet with index 0: the reader checks it.
  zqtest::CPictureReader oAfter(m_pFilter, 2044, 2);
  EXPECT_EQ(oAfter.readOnce(), SRC_ERR_INVALID_PARAM);  // nothing pushed since the close
  const std::string strNext = makePicture(2500, 2);
  push(strNext);
  EXPECT_EQ(oAfter.readOnce(), SRC_ERR_NO_PACKET);  // loads strNext, cuts nothing older
  oAfter.drain();
  EXPECT_EQ(oAfter.packets(), 2u);
  EXPECT_TRUE(zqtest::samePictures(oAfter.pictures(), std::vector<std::string>{strNext}));
  EXPECT_TRUE(oAfter.streamErrors().empty()) << oAfter.streamErrors()[0];
}

// A picture that was loaded but closed before its first packet never
// reached the host: the next picture takes the number it would have had.
TEST_F(MendsOnFilter, ClosingALoadedPictureBeforeItsFirstPacketSkipsNoNumber) {
  zqtest::CPictureReader oBefore(m_pFilter, 2044, 1);
  push(makePicture(3000, 1));
  push(makePicture(3000, 2));
  ASSERT_TRUE(oBefore.readPictures(1, 100));
  ASSERT_EQ(oBefore.readOnce(), SRC_ERR_NO_PACKET);  // loads the second picture
  m_pFilter->closeDestSource();
  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);

  zqtest::CPictureReader oAfter(m_pFilter, 2044, 2);
  const std::string strNext = makePicture(5000, 3);
  push(strNext);
  oAfter.drain();
  EXPECT_TRUE(zqtest::samePictures(oAfter.pictures(), std::vector<std::string>{strNext}));
  EXPECT_EQ(oAfter.sequences(), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(oAfter.streamErrors().empty()) << oAfter.streamErrors()[0];
}

// The same with a fetched picture in the buffer and a URL named before the
// close: the URL is gone with the new opening, the old picture with the
// close.
TEST_F(MendsOnFilter, CloseEndsAFetchedPictureAndOpeningDropsTheUrl) {
  server().setPicture("big", makePicture(20000, 3));
  zqtest::CPictureReader oBefore(m_pFilter, 2044, 0);
  prime(oBefore);
  m_pFilter->setLocalAddr(server().url("/pic/big"), 0);
  ASSERT_EQ(oBefore.readOnce(), SRC_ERR_NO_PACKET);
  ASSERT_EQ(oBefore.readOnce(), SRC_OK);
  m_pFilter->setLocalAddr(server().url("/pic/big"), 0);
  m_pFilter->closeDestSource();
  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);
  const std::string strNext = makePicture(100, 4);
  push(strNext);
  zqtest::CPictureReader oAfter(m_pFilter, 2044, 3);
  oAfter.drain();
  EXPECT_TRUE(zqtest::samePictures(oAfter.pictures(), std::vector<std::string>{strNext}));
  EXPECT_EQ(server().requestCount(), 1u);
  EXPECT_TRUE(oAfter.streamErrors().empty()) << oAfter.streamErrors()[0];
}

}  // namespace
