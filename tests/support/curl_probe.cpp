// The probe's libcurl definitions and its counters. See curl_probe.h.
//
// The variadic curl_easy_setopt cannot be forwarded as such: its one value
// is read with the type that libcurl itself reads for the option's range.

// The definitions below replace libcurl's own functions, so curl.h's
// type-checking macros must not rename them.
#define CURL_DISABLE_TYPECHECK 1
#include "curl_probe.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::atomic<uint64_t> g_ullGlobalInit{0};
std::atomic<uint64_t> g_ullGlobalCleanup{0};
std::atomic<uint64_t> g_ullEasyInit{0};
std::atomic<uint64_t> g_ullEasyCleanup{0};
std::atomic<uint64_t> g_ullEasySetopt{0};
std::atomic<uint64_t> g_ullTransfers{0};

std::atomic<long> g_lLastGlobalInitFlags{0};
std::atomic<uint64_t> g_ullTlsSetopt{0};

std::mutex g_oCaMutex;
std::string g_strCaFile;

bool touchesTls(int iOption) {
  switch (iOption) {
    case CURLOPT_SSL_VERIFYPEER:
    case CURLOPT_SSL_VERIFYHOST:
    case CURLOPT_CAINFO:
    case CURLOPT_CAPATH:
    case CURLOPT_CAINFO_BLOB:
    case CURLOPT_SSL_OPTIONS:
    case CURLOPT_PROXY_SSL_VERIFYPEER:
    case CURLOPT_PROXY_SSL_VERIFYHOST:
      return true;
    default:
      return false;
  }
}

std::atomic<uint32_t> g_ulFailGlobalInit{0};
std::atomic<int> g_iGlobalInitCode{CURLE_FAILED_INIT};
std::atomic<uint32_t> g_ulFailEasyInit{0};

// Options refused with a code of the test's choosing; 0 marks a free entry.
constexpr int kRefusedMax = 4;
std::atomic<int> g_aiRefusedOption[kRefusedMax] = {};
std::atomic<int> g_aiRefusedCode[kRefusedMax] = {};

// Takes one armed failure, if any is left.
bool takeFailure(std::atomic<uint32_t>& ulLeft) {
  uint32_t ulNow = ulLeft.load();
  while (ulNow > 0 && !ulLeft.compare_exchange_weak(ulNow, ulNow - 1)) {
  }
  return ulNow > 0;
}

// The real libcurl, loaded once and kept for the life of the process, so
// that handles made through it stay valid after the module is unloaded.
void* realSymbol(const char* pcName) {
  static void* s_pLibcurl = [] {
    void* pHandle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr) {
      fprintf(stderr, "curl probe: cannot load libcurl.so.4: %s\n", dlerror());
      abort();
    }
    return pHandle;
  }();
  void* pSymbol = dlsym(s_pLibcurl, pcName);
  if (pSymbol == nullptr) {
    fprintf(stderr, "curl probe: libcurl lacks %s\n", pcName);
    abort();
  }
  return pSymbol;
}

template <typename T>
T real(const char* pcName) {
  return reinterpret_cast<T>(realSymbol(pcName));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long lFlags) {
  g_ullGlobalInit.fetch_add(1);
  g_lLastGlobalInitFlags = lFlags;
  if (takeFailure(g_ulFailGlobalInit)) return static_cast<CURLcode>(g_iGlobalInitCode.load());
  static const auto s_pfnReal = real<CURLcode (*)(long)>("curl_global_init");
  return s_pfnReal(lFlags);
}

void curl_global_cleanup(void) {
  g_ullGlobalCleanup.fetch_add(1);
  static const auto s_pfnReal = real<void (*)(void)>("curl_global_cleanup");
  s_pfnReal();
}

CURL* curl_easy_init(void) {
  g_ullEasyInit.fetch_add(1);
  if (takeFailure(g_ulFailEasyInit)) return nullptr;
  static const auto s_pfnReal = real<CURL* (*)(void)>("curl_easy_init");
  return s_pfnReal();
}

void curl_easy_cleanup(CURL* pCurl) {
  g_ullEasyCleanup.fetch_add(1);
  static const auto s_pfnReal = real<void (*)(CURL*)>("curl_easy_cleanup");
  s_pfnReal(pCurl);
}

CURLcode curl_easy_setopt(CURL* pCurl, CURLoption enOption, ...) {
  g_ullEasySetopt.fetch_add(1);
  const int iOption = static_cast<int>(enOption);
  if (touchesTls(iOption)) g_ullTlsSetopt.fetch_add(1);
  for (int i = 0; i < kRefusedMax; ++i) {
    if (g_aiRefusedOption[i].load() == iOption) {
      return static_cast<CURLcode>(g_aiRefusedCode[i].load());
    }
  }
  static const auto s_pfnReal = real<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  va_list vaArgs;
  va_start(vaArgs, enOption);
  CURLcode enResult;
  using PFN_Any = void (*)(void);
  if (iOption < CURLOPTTYPE_OBJECTPOINT) {
    enResult = s_pfnReal(pCurl, enOption, va_arg(vaArgs, long));
  } else if (iOption < CURLOPTTYPE_FUNCTIONPOINT) {
    enResult = s_pfnReal(pCurl, enOption, va_arg(vaArgs, void*));
  } else if (iOption < CURLOPTTYPE_OFF_T) {
    enResult = s_pfnReal(pCurl, enOption, va_arg(vaArgs, PFN_Any));
  } else if (iOption < CURLOPTTYPE_BLOB) {
    enResult = s_pfnReal(pCurl, enOption, va_arg(vaArgs, curl_off_t));
  } else {
    enResult = s_pfnReal(pCurl, enOption, va_arg(vaArgs, void*));
  }
  va_end(vaArgs);
  return enResult;
}

CURLcode curl_easy_perform(CURL* pCurl) {
  g_ullTransfers.fetch_add(1);
  static const auto s_pfnReal = real<CURLcode (*)(CURL*)>("curl_easy_perform");
  {
    std::lock_guard<std::mutex> oLock(g_oCaMutex);
    // A program that a test starts with the probe preloaded (zq-host) gets
    // the authority from its environment instead of a call.
    static const char* const s_pcFromEnvironment = getenv("ZQ_CURL_PROBE_CA_FILE");
    if (g_strCaFile.empty() && s_pcFromEnvironment != nullptr) g_strCaFile = s_pcFromEnvironment;
    if (!g_strCaFile.empty()) {
      static const auto s_pfnSetopt =
          real<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
      s_pfnSetopt(pCurl, CURLOPT_CAINFO, g_strCaFile.c_str());
    }
  }
  return s_pfnReal(pCurl);
}

}  // extern "C"

namespace zqtest {

tagCurlProbeCounts curlProbeCounts() {
  return {g_ullGlobalInit.load(), g_ullGlobalCleanup.load(), g_ullEasyInit.load(),
          g_ullEasyCleanup.load(), g_ullEasySetopt.load(),   g_ullTransfers.load(),
          g_lLastGlobalInitFlags.load(), g_ullTlsSetopt.load()};
}

void curlProbeReset() {
  for (int i = 0; i < kRefusedMax; ++i) g_aiRefusedOption[i] = 0;
  g_ulFailGlobalInit = 0;
  g_ulFailEasyInit = 0;
  g_ullGlobalInit = 0;
  g_ullGlobalCleanup = 0;
  g_ullEasyInit = 0;
  g_ullEasyCleanup = 0;
  g_ullEasySetopt = 0;
  g_ullTransfers = 0;
  g_lLastGlobalInitFlags = 0;
  g_ullTlsSetopt = 0;
}

void curlProbeUseCaFile(const char* pcPath) {
  std::lock_guard<std::mutex> oLock(g_oCaMutex);
  g_strCaFile = pcPath != nullptr ? pcPath : "";
}

void curlProbeFailGlobalInit(int iCurlCode, uint32_t ulTimes) {
  g_iGlobalInitCode = iCurlCode;
  g_ulFailGlobalInit = ulTimes;
}

void curlProbeFailEasyInit(uint32_t ulTimes) { g_ulFailEasyInit = ulTimes; }

bool curlProbeInterposes() {
  // Compared by the object that defines each address: taking
  // &curl_easy_init here would itself go through the global lookup.
  Dl_info stFound{};
  Dl_info stProbe{};
  void* pFound = dlsym(RTLD_DEFAULT, "curl_easy_init");
  return pFound != nullptr && dladdr(pFound, &stFound) != 0 &&
         dladdr(reinterpret_cast<void*>(&takeFailure), &stProbe) != 0 &&
         stFound.dli_fbase == stProbe.dli_fbase;
}

void curlProbeRefuseOption(int iOption, int iCurlCode) {
  for (int i = 0; i < kRefusedMax; ++i) {
    if (g_aiRefusedOption[i].load() == 0) {
      g_aiRefusedCode[i] = iCurlCode;
      g_aiRefusedOption[i] = iOption;
      return;
    }
  }
  fprintf(stderr, "curl probe: more than %d refused options\n", kRefusedMax);
  abort();
}

}  // namespace zqtest
