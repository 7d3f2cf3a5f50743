// Unloading the module while filters are still registered: the registry
// goes away with the module, but the filters are left as they are. Their
// blocks stay live and their libcurl handles are not cleaned up.
//
// A program of its own: the module must not be loaded by anything else
// here, or dlclose would only drop a reference.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "curl_probe.h"
#include "log_capture.h"
#include "module_loader.h"
#include "zq_platform_control.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

bool moduleIsLoaded() {
  void* pHandle = dlopen(zqtest::defaultModulePath(), RTLD_NOW | RTLD_NOLOAD);
  if (pHandle == nullptr) return false;
  dlclose(pHandle);  // drop the reference that RTLD_NOLOAD added
  return true;
}

TEST(Unload, RegisteredFiltersAreNotDestroyed) {
  ASSERT_TRUE(zqtest::curlProbeInterposes()) << "the probe must stand in front of libcurl";
  ASSERT_FALSE(moduleIsLoaded());
  zqtest::CLogCapture oLog;
  const tagZqAllocStats stBefore = zqPlatformAllocStats();
  uint64_t ullLiveWhileLoaded = 0;
  {
#if defined(__SANITIZE_ADDRESS__)
    // The filters made here are left behind on purpose.
    __lsan::ScopedDisabler oLeaksExpected;
#endif
    zqtest::CModule oModule(zqtest::defaultModulePath(), true);
    ASSERT_EQ(oModule.GloalFilterInital(), SRC_OK);
    const std::string strPicture(500, 'u');
    // One open filter with a queued picture, one closed with a queued picture.
    CISourceFilter* pOpen = oModule.createSourceFilter(1, "open");
    ASSERT_NE(pOpen, nullptr);
    ASSERT_EQ(pOpen->openDestSource(), SRC_OK);
    ASSERT_EQ(pOpen->sendDataPacket(strPicture.data(), strPicture.size(), 0), SRC_OK);
    CISourceFilter* pClosed = oModule.createSourceFilter(2, "closed");
    ASSERT_NE(pClosed, nullptr);
    ASSERT_EQ(pClosed->sendDataPacket(strPicture.data(), strPicture.size(), 0), SRC_OK);
    ullLiveWhileLoaded = zqPlatformAllocStats().ullLiveBlocks;
    ASSERT_EQ(ullLiveWhileLoaded - stBefore.ullLiveBlocks, 3u);
    zqtest::curlProbeReset();
    oLog.clear();
  }  // dlclose
  if (moduleIsLoaded()) {
    GTEST_SKIP() << "dlclose left the module loaded; unloading cannot be observed here";
  }
  EXPECT_EQ(zqPlatformAllocStats().ullLiveBlocks, ullLiveWhileLoaded);
  EXPECT_EQ(zqPlatformAllocStats().ullFreeCalls,
            stBefore.ullFreeCalls);  // nothing at all was given back
  EXPECT_EQ(zqtest::curlProbeCounts().ullEasyCleanup, 0u);
  EXPECT_EQ(zqtest::curlProbeCounts().ullGlobalCleanup, 0u);
  EXPECT_TRUE(oLog.records().empty()) << oLog.dump();
}

}  // namespace
