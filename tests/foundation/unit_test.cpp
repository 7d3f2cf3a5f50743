// Module internals linked in directly (zq_image_source_obj): destruction of
// a filter through either of its interfaces, the HTTP object's release, the
// port tag of the log lines, the picture copy at every distance, and where
// a push places a picture in a slot with room to spare.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "curl_probe.h"
#include "fetch/http_connection_svr.h"
#include "filter/image_source.h"
#include "log_capture.h"
#include "filter/picture_copy.h"
#include "text/port_tag.h"
#include "zq_platform_control.h"

// The last block that the scalar operator delete gave back in this program,
// with the size the compiler passed, so a test can see which object was
// freed. Every plain form of new and delete is replaced, so that all of them
// pair up on malloc and free (also for the libraries, under sanitizers).
namespace {
void* g_pLastDeleted = nullptr;
size_t g_uLastDeletedSize = 0;

void* allocate(size_t uSize) noexcept { return malloc(uSize == 0 ? 1 : uSize); }
void* allocateOrThrow(size_t uSize) {
  void* pBlock = allocate(uSize);
  if (pBlock == nullptr) throw std::bad_alloc();
  return pBlock;
}
void release(void* pBlock, size_t uSize) noexcept {
  g_pLastDeleted = pBlock;
  g_uLastDeletedSize = uSize;
  free(pBlock);
}
}  // namespace

void* operator new(size_t uSize) { return allocateOrThrow(uSize); }
void* operator new[](size_t uSize) { return allocateOrThrow(uSize); }
void* operator new(size_t uSize, const std::nothrow_t&) noexcept { return allocate(uSize); }
void* operator new[](size_t uSize, const std::nothrow_t&) noexcept { return allocate(uSize); }
void operator delete(void* pBlock) noexcept { release(pBlock, 0); }
void operator delete(void* pBlock, size_t uSize) noexcept { release(pBlock, uSize); }
void operator delete(void* pBlock, const std::nothrow_t&) noexcept { release(pBlock, 0); }
void operator delete[](void* pBlock) noexcept { free(pBlock); }
void operator delete[](void* pBlock, size_t) noexcept { free(pBlock); }
void operator delete[](void* pBlock, const std::nothrow_t&) noexcept { free(pBlock); }

namespace {

class Unit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zqtest::curlProbeInterposes()) << "the probe must stand in front of libcurl";
    zqtest::curlProbeReset();
    m_stBefore = zqPlatformAllocStats();
  }
  int64_t liveBlocks() const {
    return static_cast<int64_t>(zqPlatformAllocStats().ullLiveBlocks) -
           static_cast<int64_t>(m_stBefore.ullLiveBlocks);
  }

  zqtest::CLogCapture m_oLog;
  tagZqAllocStats m_stBefore{};
};

TEST_F(Unit, DeletingThroughEitherInterfaceDestroysTheWholeOpenFilter) {
  for (bool bThroughMedia : {false, true}) {
    SCOPED_TRACE(bThroughMedia ? "CIMediaOperate*" : "CISourceFilter*");
    CImageSource* pSource = new CImageSource(300, "unit");
    ASSERT_EQ(pSource->openDestSource(), SRC_OK);
    const std::string strPicture(64, 'p');
    ASSERT_EQ(pSource->sendDataPacket(strPicture.data(), strPicture.size(), 0), SRC_OK);
    ASSERT_EQ(liveBlocks(), 2);
    zqtest::curlProbeReset();
    m_oLog.clear();
    g_pLastDeleted = nullptr;

    if (bThroughMedia) {
      CIMediaOperate* pMedia = pSource;
      ASSERT_NE(static_cast<void*>(pMedia), static_cast<void*>(pSource));
      delete pMedia;
    } else {
      CISourceFilter* pFilter = pSource;
      delete pFilter;
    }
    // The whole object's storage went back, after its members let go of
    // the picture buffer, the slot and the libcurl handle.
    EXPECT_EQ(g_pLastDeleted, static_cast<void*>(pSource));
    EXPECT_EQ(g_uLastDeletedSize, sizeof(CImageSource));
    EXPECT_EQ(liveBlocks(), 0);
    EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
    EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
  }
}

TEST_F(Unit, HttpObjectWithoutAHandleIsDestroyedWithoutLibcurl) {
  { CHttpConnectionSvr oConn(301); }
  EXPECT_EQ(zqtest::curlProbeCounts().total(), 0u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

TEST_F(Unit, ReleaseHttpTwiceCleansUpOnceAndDestructionAddsNothing) {
  {
    CHttpConnectionSvr oConn(302);
    ASSERT_EQ(oConn.initHttp(), SRC_OK);
    ASSERT_TRUE(oConn.hasHandle());
    oConn.releaseHttp();
    EXPECT_FALSE(oConn.hasHandle());
    oConn.releaseHttp();
    EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
  }
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
  EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
}

TEST_F(Unit, HttpObjectReleasesAHandleStillThereWhenDestroyed) {
  {
    CHttpConnectionSvr oConn(303);
    ASSERT_EQ(oConn.initHttp(), SRC_OK);
    zqtest::curlProbeReset();
  }
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 1u);
}

TEST(PortTag, TextOfSmallAndLargestPorts) {
  const struct {
    uint32_t ulPort;
    const char* pcText;
  } astCases[] = {
      {0u, "[PortID: 0]"},
      {42u, "[PortID: 42]"},
      {0x80000000u, "[PortID: 2147483648]"},
      {0xFFFFFFFFu, "[PortID: 4294967295]"},
  };
  for (const auto& stCase : astCases) {
    const CPortTag oTag(stCase.ulPort);
    EXPECT_STREQ(oTag.getText(), stCase.pcText);
  }
  EXPECT_EQ(strlen(CPortTag(0u).getText()), 11u);
  EXPECT_EQ(strlen(CPortTag(0xFFFFFFFFu).getText()), 20u);
}

// Whole-picture copies come out exact, with nothing written outside the
// destination, on both sides of every length bound of the copy in pieces
// and of a piece's length, at distances copied whole and in pieces.
TEST(PictureCopy, CopiesExactlyAtEveryDistanceAndLength) {
  constexpr size_t PAGE = 4096;
  constexpr size_t GUARD = 64;
  const uint32_t aulLengths[] = {1,    1536, 2112, 2113,  3072,   3073,
                                 4096, 4097, 65541, 524287, 524288};
  const uintptr_t auDistances[] = {0, 1, 16, 32, 63, 64, 2056, 4095};
  const size_t uMax = 524288;
  std::unique_ptr<char, decltype(&free)> pSrcBlock(
      static_cast<char*>(aligned_alloc(PAGE, uMax + PAGE)), &free);
  std::unique_ptr<char, decltype(&free)> pDestBlock(
      static_cast<char*>(aligned_alloc(PAGE, uMax + 3 * PAGE)), &free);
  ASSERT_TRUE(pSrcBlock && pDestBlock);
  const char* const pcSrc = pSrcBlock.get() + 40;  // 40 bytes into a page
  for (size_t i = 0; i < uMax; ++i) pSrcBlock.get()[40 + i] = static_cast<char>(i * 7 + (i >> 11));
  for (const uint32_t ulLen : aulLengths) {
    for (const uintptr_t uDistance : auDistances) {
      SCOPED_TRACE("length " + std::to_string(ulLen) + ", distance " + std::to_string(uDistance));
      // The destination lies uDistance bytes after the source, modulo a page.
      char* const pcDest = pDestBlock.get() + PAGE + 40 + uDistance;
      memset(pcDest - GUARD, 0x5A, ulLen + 2 * GUARD);
      copyPicture(pcDest, pcSrc, ulLen);
      ASSERT_EQ(memcmp(pcDest, pcSrc, ulLen), 0);
      for (size_t i = 1; i <= GUARD; ++i) {
        ASSERT_EQ(pcDest[-static_cast<ptrdiff_t>(i)], 0x5A);
        ASSERT_EQ(pcDest[ulLen + i - 1], 0x5A);
      }
    }
  }
}

// A picture placed in a roomy block lies at a distance from both its source
// and the next copy's destination that is not slowed (0, or 64 to 4095
// bytes modulo a page), and inside the block; a block without that room
// refuses the placement.
TEST(PictureCopy, ApartOffsetKeepsBothCopiesFromNearDistancesAndInsideTheBlock) {
  constexpr uintptr_t PAGE = 4096;
  const auto near = [](uintptr_t uFrom, uintptr_t uTo) {
    const uintptr_t uDistance = (uTo - uFrom) % PAGE;
    return uDistance >= 1 && uDistance <= 63;
  };
  // Addresses only: nothing is read or written.
  const uintptr_t uBlock = 0x40000010;  // 16 bytes into a page, as a mapped block
  const uint32_t ulBlockSize = PICTURE_BUF_SIZE - 1;
  const uint32_t ulLen = 65536;
  const uintptr_t auNextOffsets[] = {0, 16, 40, 4095};
  for (const uintptr_t uNextOffset : auNextOffsets) {
    const uintptr_t uNext = 0x7000000 + uNextOffset;
    for (uintptr_t uSrcOffset = 0; uSrcOffset < PAGE; ++uSrcOffset) {
      const uintptr_t uSrc = 0x20000000 + uSrcOffset;
      SCOPED_TRACE("source offset " + std::to_string(uSrcOffset) + ", next offset " +
                   std::to_string(uNextOffset));
      uint32_t ulOffset = 0;
      ASSERT_TRUE(zqcopy::findApartOffset(reinterpret_cast<const char*>(uBlock), ulBlockSize,
                                          reinterpret_cast<const char*>(uSrc),
                                          reinterpret_cast<const char*>(uNext), ulLen, ulOffset));
      EXPECT_LE(ulOffset + ulLen, ulBlockSize);
      EXPECT_FALSE(near(uSrc, uBlock + ulOffset));
      EXPECT_FALSE(near(uBlock + ulOffset, uNext));
    }
  }
  struct tagCase {
    uint32_t ulBlockSize;
    uint32_t ulLen;
    bool bFits;
  };
  // The source lies 4000 bytes past the block's page offset, so the
  // placement needs 4000 bytes (4064 when the next copy would be near).
  const tagCase astCases[] = {
      {65536, 65536, false},        {65536 + 3999, 65536, false}, {65536 + 4000, 65536, true},
      {65536 + 4000, 65537, false}, {2113, 65536, false},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE("block " + std::to_string(stCase.ulBlockSize) + ", picture " +
                 std::to_string(stCase.ulLen));
    uint32_t ulOffset = 7;
    EXPECT_EQ(zqcopy::findApartOffset(reinterpret_cast<const char*>(uBlock), stCase.ulBlockSize,
                                      reinterpret_cast<const char*>(uBlock + 4000),
                                      reinterpret_cast<const char*>(uBlock + 4000 + 2048),
                                      stCase.ulLen, ulOffset),
              stCase.bFits);
    if (stCase.bFits) {
      EXPECT_EQ(ulOffset, 4000u);
    }
  }
}

}  // namespace
