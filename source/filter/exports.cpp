// The module's five exports: thin forwarders to the registry, and the
// library-wide libcurl state.
#include <curl/curl.h>

#include "image_source.h"
#include "image_source_mgr.h"
#include "text/module_log.h"
#include "text/outside_text.h"
#include "zq_source_filter.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// 1 while libcurl's global state is initialised. Not locked: the host never
// runs GloalFilterInital and GloalFilterRelease concurrently.
uint32_t g_bCurlInited = 0;

// Built before any export can run and destroyed at unload, map first, then
// mutex; filters still registered then are not destroyed.
CImageSourceMgr g_oImageSourceMgr;

}  // namespace

extern "C" {

uint32_t GloalFilterInital(void) {
  // Read on every call, before anything is logged: the host may set it anew
  // between a release and the next initialisation.
  if (const char* pcUnknown = zqReadModuleLogLevel()) {
    ZQ_LOG(LOG_LEVEL_WARN, SRC_OK,
           "[%s] ZQ_IMAGE_SOURCE_LOG_LEVEL \"%s\" names no level (debug, info, warn, error): "
           "every line is kept.",
           "GloalFilterInital", COutsideText(pcUnknown).getText());
  }
  if (g_bCurlInited != 0) return SRC_OK;
  const CURLcode enCode = curl_global_init(CURL_GLOBAL_ALL);
  if (enCode != CURLE_OK) {
    ZQ_LOG(LOG_LEVEL_ERROR, enCode, "[%s] Failed to global initial curl library.",
           "GloalFilterInital");
    return SRC_ERR_FAILED;
  }
  ZQ_LOG(LOG_LEVEL_INFO, SRC_OK, "[%s] Succeed to global initial curl library.",
         "GloalFilterInital");
  g_bCurlInited = 1;
  return SRC_OK;
}

void GloalFilterRelease(void) {
  if (g_bCurlInited == 1) {
    curl_global_cleanup();
    g_bCurlInited = 0;
  }
  // Logged at error level on purpose: hosts grep for it at shutdown.
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_OK, "[%s] Succeed to global release curl library.",
         "GloalFilterRelease");
}

CISourceFilter* createSourceFilter(uint32_t ulPortID, const std::string& strFilterName) {
  return g_oImageSourceMgr.createImageSource(ulPortID, strFilterName);
}

uint32_t deleteSourceFilter(uint32_t ulPortID) {
  g_oImageSourceMgr.deleteImageSource(ulPortID);
  return SRC_OK;
}

CIMediaOperate* getMediaOperateInstance(uint32_t ulPortID) {
  CImageSource* const pFilter = g_oImageSourceMgr.findImageSource(ulPortID);
  return pFilter;  // converts to the second base; null stays null
}

}  // extern "C"

#if defined(_WIN32)
BOOL APIENTRY DllMain(HMODULE hModule, DWORD dwReason, LPVOID /*pReserved*/) {
  if (dwReason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(hModule);
  return TRUE;
}
#endif
