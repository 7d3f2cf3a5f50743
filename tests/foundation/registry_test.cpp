// The registry behind createSourceFilter, getMediaOperateInstance and
// deleteSourceFilter, seen through the exports of the loaded module. None
// of these calls may write a log line or take platform memory: every test
// runs under a log capture and checks both at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "module_loader.h"
#include "zq_platform_control.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    m();  // loads the module; its GloalFilterInital line is not ours
    m_stAllocBefore = zqPlatformAllocStats();
    m_oLog.clear();
  }
  void TearDown() override {
    for (uint32_t ulPort : m_vecPorts) m().deleteSourceFilter(ulPort);
    EXPECT_TRUE(m_oLog.records().empty()) << m_oLog.dump();
    EXPECT_EQ(zqPlatformAllocStats().ullMallocCalls, m_stAllocBefore.ullMallocCalls);
  }

  static zqtest::CModule& m() { return zqtest::module(); }

  // Creates and remembers the port for clean-up.
  CISourceFilter* create(uint32_t ulPort, const std::string& strName) {
    m_vecPorts.push_back(ulPort);
    return m().createSourceFilter(ulPort, strName);
  }

  // The whole object behind an interface pointer (offset-to-top of its
  // vtable), so that the two faces can be compared without the module's
  // type information.
  static const void* wholeObject(CISourceFilter* pFilter) { return dynamic_cast<void*>(pFilter); }
  static const void* wholeObject(CIMediaOperate* pMedia) { return dynamic_cast<void*>(pMedia); }

  zqtest::CLogCapture m_oLog;
  tagZqAllocStats m_stAllocBefore{};
  std::vector<uint32_t> m_vecPorts;
};

TEST_F(Registry, SecondCreateReturnsTheSameFilterWithItsFirstName) {
  CISourceFilter* pFirst = create(101, "first");
  ASSERT_NE(pFirst, nullptr);
  CISourceFilter* pSecond = create(101, "second");
  EXPECT_EQ(pSecond, pFirst);
  EXPECT_EQ(pFirst->getFilterName(), "first");
}

TEST_F(Registry, MediaOperateIsTheSameObjectAtAnotherAddress) {
  CISourceFilter* pFilter = create(102, "media");
  ASSERT_NE(pFilter, nullptr);
  CIMediaOperate* pMedia = m().getMediaOperateInstance(102);
  ASSERT_NE(pMedia, nullptr);
  EXPECT_NE(static_cast<const void*>(pMedia), static_cast<const void*>(pFilter));
  EXPECT_EQ(wholeObject(pMedia), wholeObject(pFilter));
  // The filter face is the primary base: its address is the object's.
  EXPECT_EQ(wholeObject(pFilter), static_cast<const void*>(pFilter));
  EXPECT_EQ(m().getMediaOperateInstance(102), pMedia);
}

TEST_F(Registry, MediaOperateIsNullForUnknownAndDeletedPorts) {
  EXPECT_EQ(m().getMediaOperateInstance(103), nullptr);
  ASSERT_NE(create(103, "soon gone"), nullptr);
  ASSERT_NE(m().getMediaOperateInstance(103), nullptr);
  EXPECT_EQ(m().deleteSourceFilter(103), SRC_OK);
  EXPECT_EQ(m().getMediaOperateInstance(103), nullptr);
}

TEST_F(Registry, DeletingUnknownOrTwiceIsOkAndLeavesOthersAlone) {
  CISourceFilter* pKeep = create(104, "keep");
  ASSERT_NE(pKeep, nullptr);
  EXPECT_EQ(m().deleteSourceFilter(105), SRC_OK);  // never created
  ASSERT_NE(create(106, "twice"), nullptr);
  EXPECT_EQ(m().deleteSourceFilter(106), SRC_OK);
  EXPECT_EQ(m().deleteSourceFilter(106), SRC_OK);
  EXPECT_EQ(m().getMediaOperateInstance(106), nullptr);
  EXPECT_EQ(wholeObject(m().getMediaOperateInstance(104)), wholeObject(pKeep));
  EXPECT_EQ(pKeep->getFilterName(), "keep");
}

TEST_F(Registry, RecreateAfterDeleteMakesAFilterWithTheNewName) {
  ASSERT_NE(create(107, "old"), nullptr);
  ASSERT_EQ(m().deleteSourceFilter(107), SRC_OK);
  CISourceFilter* pNew = create(107, "new");
  ASSERT_NE(pNew, nullptr);
  EXPECT_EQ(pNew->getFilterName(), "new");
  EXPECT_EQ(wholeObject(m().getMediaOperateInstance(107)), wholeObject(pNew));
}

TEST_F(Registry, ExtremePortsAreOrdinaryAndDistinctPortsGetDistinctFilters) {
  // 0 and the largest value, and the two values around the sign bit, which
  // a signed comparison would order differently.
  const std::vector<uint32_t> vecPorts = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  std::vector<CISourceFilter*> vecFilters;
  for (uint32_t ulPort : vecPorts) {
    CISourceFilter* pFilter = create(ulPort, "port " + std::to_string(ulPort));
    ASSERT_NE(pFilter, nullptr) << ulPort;
    for (CISourceFilter* pOther : vecFilters) EXPECT_NE(pFilter, pOther) << ulPort;
    vecFilters.push_back(pFilter);
  }
  for (size_t i = 0; i < vecPorts.size(); ++i) {
    SCOPED_TRACE(vecPorts[i]);
    EXPECT_EQ(m().createSourceFilter(vecPorts[i], "again"), vecFilters[i]);
    EXPECT_EQ(wholeObject(m().getMediaOperateInstance(vecPorts[i])), wholeObject(vecFilters[i]));
    EXPECT_EQ(vecFilters[i]->getFilterName(), "port " + std::to_string(vecPorts[i]));
  }
  // Deleting the largest port leaves port 0, and the reverse.
  EXPECT_EQ(m().deleteSourceFilter(0xFFFFFFFFu), SRC_OK);
  EXPECT_EQ(m().getMediaOperateInstance(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(wholeObject(m().getMediaOperateInstance(0u)), wholeObject(vecFilters[0]));
  EXPECT_EQ(m().deleteSourceFilter(0u), SRC_OK);
  EXPECT_EQ(m().getMediaOperateInstance(0u), nullptr);
  EXPECT_EQ(wholeObject(m().getMediaOperateInstance(1u)), wholeObject(vecFilters[1]));
}

TEST_F(Registry, CreateWorksWithoutLibcurlInitialised) {
  // The module enforces no order: a filter can be made after release.
  m().GloalFilterRelease();
  CISourceFilter* pFilter = create(108, "no curl");
  EXPECT_NE(pFilter, nullptr);
  ASSERT_EQ(m().GloalFilterInital(), SRC_OK);
  m_oLog.clear();  // the two lines of the library-wide calls are not the registry's
}

}  // namespace
