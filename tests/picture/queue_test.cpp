// The picture queue seen from the host: 16 slots in push order, a full
// queue drops with its line, length bounds, storage reuse and exact sizes,
// pictures from any host address, and allocation failures at each
// ZELT_malloc site with nothing lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

const char* const QUEUE_FULL = "[%s] %s the buffer queue is full.";
const char* const NO_MEMORY = "[%s] %s Failed to malloc memory, system error is %ld";
const char* const BAD_PUSH = "[%s] %s invalid input buffer [pcDataBuffer: 0x%x ulBufferLenth: %lu].";

using PictureQueue = FilterTest;

constexpr size_t PAGE = 4096;
using CPageBlock = std::unique_ptr<char, decltype(&free)>;

// strBytes at the start of a block of whole pages with a page to spare, so
// that a test can push pictures from any page offset; null on failure.
CPageBlock onOwnPages(const std::string& strBytes) {
  // aligned_alloc takes whole pages only.
  const size_t uBlock = (strBytes.size() + 2 * PAGE - 1) / PAGE * PAGE;
  CPageBlock pBlock(static_cast<char*>(aligned_alloc(PAGE, uBlock)), &free);
  if (pBlock) memcpy(pBlock.get(), strBytes.data(), strBytes.size());
  return pBlock;
}

TEST_F(PictureQueue, SixteenAreQueuedTheSeventeenthIsDroppedAndRoomReturns) {
  std::vector<std::string> vecPushed;
  for (uint32_t i = 0; i < 16; ++i) {
    vecPushed.push_back(makePicture(300 + i * 211, i));
    push(vecPushed.back());
  }
  m_oLog.clear();
  const std::string strDropped = makePicture(400, 99);
  EXPECT_EQ(m_pFilter->sendDataPacket(strDropped.data(), 400, 0), SRC_OK);
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_OK, "zq_image_source", QUEUE_FULL,
                                  "[CImageSource::sendDataPacket] " + pictest::portTag(m_ulPort) +
                                      " the buffer queue is full."});

  // Taking one picture out of the full queue makes room for exactly one.
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  ASSERT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);
  m_oLog.clear();
  vecPushed.push_back(makePicture(777, 100));
  push(vecPushed.back());
  EXPECT_TRUE(m_oLog.withFormat(QUEUE_FULL).empty());
  EXPECT_EQ(m_pFilter->sendDataPacket(strDropped.data(), 400, 0), SRC_OK);
  EXPECT_EQ(m_oLog.withFormat(QUEUE_FULL).size(), 1u);

  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), vecPushed));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

TEST_F(PictureQueue, LengthAndBufferAreChecked) {
  std::string strLargest(PICTURE_BUF_SIZE, 'x');
  struct tagCase {
    const char* pcBuffer;
    uint32_t ulLength;
    uint32_t ulResult;
  };
  const tagCase astCases[] = {
      {strLargest.data(), PICTURE_BUF_SIZE, SRC_ERR_INVALID_PARAM},
      {strLargest.data(), 0xFFFFFFFFu, SRC_ERR_INVALID_PARAM},
      {nullptr, 10, SRC_ERR_INVALID_PARAM},
      {nullptr, 0, SRC_ERR_INVALID_PARAM},
      {nullptr, PICTURE_BUF_SIZE, SRC_ERR_INVALID_PARAM},
  };
  for (const tagCase& stCase : astCases) {
    m_oLog.clear();
    EXPECT_EQ(m_pFilter->sendDataPacket(stCase.pcBuffer, stCase.ulLength, 0), stCase.ulResult);
    char acAddr[32];
    snprintf(acAddr, sizeof(acAddr), "%x",
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(stCase.pcBuffer)));
    pictest::expectOneLine(
        m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "zq_image_source", BAD_PUSH,
                 "[CImageSource::sendDataPacket] " + pictest::portTag(m_ulPort) +
                     " invalid input buffer [pcDataBuffer: 0x" + acAddr +
                     " ulBufferLenth: " + std::to_string(stCase.ulLength) + "]."});
  }
  // One byte less is the largest picture, and it comes out whole.
  const std::string strPicture = makePicture(PICTURE_BUF_SIZE - 1, 1);
  push(strPicture);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 1u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[0], strPicture));
  EXPECT_EQ(oReader.packets(), 1037u);
}

// A slot's block is reused for any picture that fits and replaced by one of
// exactly the new length for a larger one.
TEST_F(PictureQueue, StorageIsReusedAndSizedExactly) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  struct tagStep {
    uint32_t ulSize;
    uint64_t ullMallocs;
    uint64_t ullFrees;
    uint64_t ullBytes;
  };
  const tagStep astSteps[] = {
      {1000, 1, 0, 1000},  // first push: a block of exactly 1000
      {500, 0, 0, 0},      // fits
      {1000, 0, 0, 0},     // fits exactly
      {0, 0, 0, 0},        // an empty picture fits too
      {3001, 1, 1, 3001},  // grows: old block released, exact new one
      {2, 0, 0, 0},        // never shrunk
  };
  for (const tagStep& stStep : astSteps) {
    SCOPED_TRACE("push of " + std::to_string(stStep.ulSize));
    const std::string strPicture = makePicture(stStep.ulSize, stStep.ulSize);
    const tagZqAllocStats stBefore = zqPlatformAllocStats();
    push(strPicture);
    const tagZqAllocStats stAfter = zqPlatformAllocStats();
    EXPECT_EQ(stAfter.ullMallocCalls - stBefore.ullMallocCalls, stStep.ullMallocs);
    EXPECT_EQ(stAfter.ullFreeCalls - stBefore.ullFreeCalls, stStep.ullFrees);
    EXPECT_EQ(stAfter.ullBytesRequested - stBefore.ullBytesRequested, stStep.ullBytes);
    oReader.drain(3);
    // Reading allocates nothing either.
    EXPECT_EQ(zqPlatformAllocStats().ullMallocCalls, stAfter.ullMallocCalls);
    if (stStep.ulSize > 0) {
      ASSERT_FALSE(oReader.pictures().empty());
      EXPECT_TRUE(oReader.pictures().back() == strPicture);
    }
  }
  EXPECT_EQ(oReader.pictures().size(), 5u);
}

// A host's picture may start anywhere in a page. Pushed from every page
// offset, so that the slot's block lies at every distance from it (the
// copies split some of them into pieces), each picture comes out whole.
TEST_F(PictureQueue, PicturesFromEveryPageOffsetComeOutWhole) {
  for (const uint32_t ulSize : {2113u, 9001u}) {
    SCOPED_TRACE("pictures of " + std::to_string(ulSize));
    const CPageBlock pBlock = onOwnPages(makePicture(PAGE + ulSize, ulSize));
    ASSERT_TRUE(pBlock);
    zqtest::CPictureReader oReader(m_pFilter, 2044);
    for (size_t uOffset = 0; uOffset < PAGE; ++uOffset) {
      const char* const pcPicture = pBlock.get() + uOffset;
      ASSERT_EQ(m_pFilter->sendDataPacket(pcPicture, ulSize, 0), SRC_OK);
      ASSERT_TRUE(oReader.readPictures(1)) << "offset " << uOffset;
      ASSERT_TRUE(oReader.pictures().back() == std::string(pcPicture, ulSize))
          << "offset " << uOffset;
    }
    EXPECT_TRUE(oReader.streamErrors().empty());
  }
}

// A slot grown by a large picture has room to spare, and a later picture
// that lies a few bytes before it, modulo a page, is moved inside the
// block. Pushed from every page offset into the grown slot 0, and queued
// behind one another so that the moved slots travel through the queue,
// each picture comes out whole; the large picture then fits the block
// again without a new one, and closing gives every block back.
TEST_F(PictureQueue, PicturesIntoAGrownSlotFromEveryPageOffsetComeOutWhole) {
  constexpr uint32_t LARGE = PICTURE_BUF_SIZE - 1;
  const tagZqAllocStats stOpen = zqPlatformAllocStats();
  zqtest::CPictureReader oReader(m_pFilter, 2044);
  const std::string strLarge = makePicture(LARGE, 1);
  push(strLarge);
  push(strLarge);  // slot 1 grows too
  ASSERT_TRUE(oReader.readPictures(2));
  for (const uint32_t ulSize : {2113u, 9001u}) {
    SCOPED_TRACE("pictures of " + std::to_string(ulSize));
    const CPageBlock pBlock = onOwnPages(makePicture(PAGE + ulSize, ulSize));
    ASSERT_TRUE(pBlock);
    const tagZqAllocStats stBefore = zqPlatformAllocStats();
    for (size_t uOffset = 0; uOffset < PAGE; uOffset += 2) {
      const char* const pcFirst = pBlock.get() + uOffset;
      const char* const pcSecond = pcFirst + 1;
      ASSERT_EQ(m_pFilter->sendDataPacket(pcFirst, ulSize, 0), SRC_OK);
      ASSERT_EQ(m_pFilter->sendDataPacket(pcSecond, ulSize, 0), SRC_OK);
      ASSERT_TRUE(oReader.readPictures(2)) << "offset " << uOffset;
      const size_t uCount = oReader.pictures().size();
      ASSERT_TRUE(oReader.pictures()[uCount - 2] == std::string(pcFirst, ulSize))
          << "offset " << uOffset;
      ASSERT_TRUE(oReader.pictures()[uCount - 1] == std::string(pcSecond, ulSize))
          << "offset " << (uOffset + 1);
    }
    EXPECT_EQ(zqPlatformAllocStats().ullMallocCalls, stBefore.ullMallocCalls);
  }
  const tagZqAllocStats stBefore = zqPlatformAllocStats();
  push(strLarge);
  push(strLarge);
  ASSERT_TRUE(oReader.readPictures(2));
  EXPECT_EQ(zqPlatformAllocStats().ullMallocCalls, stBefore.ullMallocCalls);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures().back(), strLarge));
  EXPECT_TRUE(oReader.streamErrors().empty());
  m_pFilter->closeDestSource();
  EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, stOpen.ullLiveBlocks - 1);  // the picture buffer
}

TEST_F(PictureQueue, CloseDiscardsTheQueueAndTheNextPushComesFirst) {
  push(makePicture(100, 1));
  push(makePicture(200, 2));
  m_pFilter->closeDestSource();
  const std::string strWhileClosed = makePicture(300, 3);
  push(strWhileClosed);
  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);
  const std::string strAfterOpen = makePicture(400, 4);
  push(strAfterOpen);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), std::vector<std::string>{strWhileClosed, strAfterOpen}));
}

// ZELT_malloc fails at each of its sites: result 3, the system error in the
// line, and afterwards every accepted picture still comes out.
using QueueClosedAtStart = pictest::ClosedFilterTest;

TEST_F(QueueClosedAtStart, PictureBufferAllocationFailsInOpen) {
  const std::string strQueued = makePicture(2500, 1);
  push(strQueued);
  m_oLog.clear();
  const tagZqAllocStats stBefore = zqPlatformAllocStats();
  zqPlatformFailMalloc(1, 12);
  EXPECT_EQ(m_pFilter->openDestSource(), SRC_ERR_NO_MEMORY);
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_NO_MEMORY, "zq_image_source", NO_MEMORY,
                                  "[CImageSource::openDestSource] " + pictest::portTag(m_ulPort) +
                                      " Failed to malloc memory, system error is 12"});
  EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, stBefore.ullLiveBlocks);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_INVALID_PARAM);  // still closed

  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);
  const std::string strAfter = makePicture(100, 2);
  push(strAfter);
  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), std::vector<std::string>{strQueued, strAfter}));
}

TEST_F(PictureQueue, SlotStorageAllocationFailsOnFirstPush) {
  const std::string strPicture = makePicture(900, 1);
  m_oLog.clear();
  zqPlatformFailMalloc(1, 28);
  EXPECT_EQ(m_pFilter->sendDataPacket(strPicture.data(), 900, 0), SRC_ERR_NO_MEMORY);
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_NO_MEMORY, "zq_image_source", NO_MEMORY,
                                  "[CImageSource::sendDataPacket] " + pictest::portTag(m_ulPort) +
                                      " Failed to malloc memory, system error is 28"});
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  EXPECT_EQ(oReader.readOnce(), SRC_ERR_INVALID_PARAM);  // no storage in the head slot
  push(strPicture);
  const std::string strSecond = makePicture(50, 2);
  push(strSecond);
  oReader.drain();
  EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), std::vector<std::string>{strPicture, strSecond}));
}

TEST_F(PictureQueue, SlotStorageAllocationFailsOnGrowth) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  // Two pictures give slots 0 and 1 blocks of 100 bytes each.
  push(makePicture(100, 1));
  push(makePicture(100, 2));
  oReader.drain();
  const std::string strQueued = makePicture(100, 3);
  push(strQueued);  // slot 0, reused
  const std::string strLarge = makePicture(5000, 4);
  m_oLog.clear();
  const tagZqAllocStats stBefore = zqPlatformAllocStats();
  zqPlatformFailMalloc(1, 12);
  EXPECT_EQ(m_pFilter->sendDataPacket(strLarge.data(), 5000, 0), SRC_ERR_NO_MEMORY);
  const tagZqAllocStats stAfter = zqPlatformAllocStats();
  EXPECT_EQ(stAfter.ullFreeCalls - stBefore.ullFreeCalls, 1u);  // the small block is gone
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_NO_MEMORY, "zq_image_source", NO_MEMORY,
                                  "[CImageSource::sendDataPacket] " + pictest::portTag(m_ulPort) +
                                      " Failed to malloc memory, system error is 12"});
  push(strLarge);  // tries again
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 4u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[2], strQueued));
  EXPECT_TRUE(oReader.pictures()[3] == strLarge);
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

}  // namespace
