// A minimal host of one std::string flavour (libstdc++'s cxx11 ABI, or the
// old one with -D_GLIBCXX_USE_CXX11_ABI=0), built twice by the tests: each
// loads the module built for its own flavour and passes strings every way
// they cross the boundary: the name into createSourceFilter and back out of
// getFilterName, a URL into setLocalAddr that comes back in the module's log
// line. Strings longer than libstdc++'s inline buffer are used, so that a
// mismatch cannot hide in the short-string case.
//
// It depends on nothing built with the other flavour: no GoogleTest, only
// the module and the platform stand-in of its own flavour.
//
//   string_abi_host MODULE_PATH      exits 0 when every check held
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace {

int g_iFailures = 0;

void check(bool bHeld, const std::string& strWhat) {
  if (bHeld) return;
  ++g_iFailures;
  fprintf(stderr, "FAILED: %s\n", strWhat.c_str());
}

std::mutex g_oLinesMutex;
std::vector<std::string> g_vecLines;

void keepLine(const tagZqLogRecord& stRecord, void* /*pContext*/) {
  std::lock_guard<std::mutex> oLock(g_oLinesMutex);
  g_vecLines.push_back(stRecord.strText);
}

template <typename T>
T resolve(void* pModule, const char* pcName) {
  void* pSymbol = dlsym(pModule, pcName);
  check(pSymbol != nullptr, std::string("export ") + pcName);
  return reinterpret_cast<T>(pSymbol);
}

}  // namespace

int main(int iArgc, char** ppArgv) {
  if (iArgc != 2) {
    fprintf(stderr, "usage: %s MODULE_PATH\n", ppArgv[0]);
    return 2;
  }
  const char* const pcFlavour = _GLIBCXX_USE_CXX11_ABI ? "cxx11" : "old";
  void* pModule = dlopen(ppArgv[1], RTLD_NOW | RTLD_LOCAL);
  if (pModule == nullptr) {
    fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
    return 1;
  }
  const auto pfnInit = resolve<PFN_GloalFilterInital>(pModule, "GloalFilterInital");
  const auto pfnRelease = resolve<PFN_GloalFilterRelease>(pModule, "GloalFilterRelease");
  const auto pfnCreate = resolve<PFN_createSourceFilter>(pModule, "createSourceFilter");
  const auto pfnDelete = resolve<PFN_deleteSourceFilter>(pModule, "deleteSourceFilter");
  const auto pfnOperate =
      resolve<PFN_getMediaOperateInstance>(pModule, "getMediaOperateInstance");
  if (g_iFailures != 0) return 1;

  zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);
  zqPlatformSetLogSink(keepLine, nullptr);
  check(pfnInit() == SRC_OK, "GloalFilterInital");
  // The word after the name is a length no string can have: a module of
  // the other flavour reads it as the name's length when it copies the
  // name (the old flavour's string is a single pointer), and its copy
  // throws length_error out of createSourceFilter every time, instead of
  // reading whatever the stack held there.
  struct tagNameOnGuard {
    std::string strName;
    size_t uGuard;
  };
  const tagNameOnGuard stName{std::string("a host of the ") + pcFlavour + " string flavour",
                              SIZE_MAX / 2};
  const std::string& strName = stName.strName;
  CISourceFilter* pFilter = pfnCreate(7, strName);
  check(pFilter != nullptr, "createSourceFilter");
  if (pFilter == nullptr) return 1;
  check(pfnOperate(7) != nullptr, "getMediaOperateInstance");
  check(pFilter->getFilterName() == strName, "getFilterName: " + pFilter->getFilterName());
  check(pFilter->openDestSource() == SRC_OK, "openDestSource");

  // Nothing listens on port 1: the fetch fails at once, and its log line
  // carries the URL as the module received it.
  const std::string strUrl = "http://127.0.0.1:1/" + std::string(40, 'u') + ".jpg";
  check(pFilter->sendDataPacket("0123456789", 10, 0) == SRC_OK, "sendDataPacket");
  pFilter->setLocalAddr(strUrl, 0);
  char acBuffer[PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD];
  std::string strPayload;
  for (int i = 0; i < 6 && strPayload.size() < 10; ++i) {
    CDataPacket stPacket{};
    stPacket.setBufferAddr(acBuffer);
    stPacket.setBufferLen(sizeof(acBuffer));
    if (pFilter->readDataPacket(&stPacket) == SRC_OK) {
      strPayload.append(acBuffer + PACKET_HEAD_LEN, stPacket.getBufferLen() - PACKET_HEAD_LEN);
    }
  }
  check(strPayload == "0123456789", "the pushed picture: " + strPayload);
  const std::string strWanted = "failed to get one picture from " + strUrl + ".";
  bool bSeen = false;
  {
    std::lock_guard<std::mutex> oLock(g_oLinesMutex);
    for (const std::string& strLine : g_vecLines) {
      bSeen = bSeen || strLine.find(strWanted) != std::string::npos;
    }
  }
  check(bSeen, "no log line with \"" + strWanted + "\"");

  check(pfnDelete(7) == SRC_OK, "deleteSourceFilter");
  pfnRelease();
  zqPlatformSetLogSink(nullptr, nullptr);
  if (g_iFailures == 0) printf("string ABI %s: host and module agree\n", pcFlavour);
  return g_iFailures == 0 ? 0 : 1;
}
