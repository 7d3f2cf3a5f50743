// CPU of one setLocalAddr call as a host makes it: once a second or so,
// after a pause in which the thread did nothing, the processor's caches
// went to other work and the call finds little of its code and data near.
//
//   bench_local_addr [--calls=N] [--pause-ms=P] [--json=FILE] [--module=PATH] [--smoke]
//
// Cases, each N calls (40) with a pause of P ms (100) before each, CPU
// time of the calling thread around the call alone:
//   same_url     the URL of the call before (a host naming its camera)
//   new_url      a URL not named before (a value in its query changes)
//   hot_same_url the same URL without pauses, for comparison
//   floor        after the same pauses, what the call must do at the least:
//                store the URL under a lock
//   empty        after the same pauses, no call at all: what reading the
//                thread's CPU clock around nothing costs
// The medians and the worst call, microseconds. The log line is built as
// in a host: the platform's threshold (ZQ_LOG_LEVEL) only decides whether
// it is written.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "module_loader.h"

namespace {

struct tagOptions {
  uint32_t ulCalls = 40;
  uint32_t ulPauseMs = 100;
  std::string strJson;
  std::string strModule;
};
tagOptions g_stOptions;

zqtest::CModule& module() { return zqbench::moduleAt(g_stOptions.strModule); }

// A camera URL as hosts name them: a login and a query with a secret.
std::string cameraUrl(uint32_t ulValue) {
  return "http://admin:secret@192.0.2.10:8080/cgi-bin/snapshot.cgi?channel=1&subtype=0&token=" +
         std::to_string(ulValue);
}

struct tagCase {
  const char* pcName;
  std::vector<double> vecUs;
};

double median(std::vector<double> vecValues) {
  std::sort(vecValues.begin(), vecValues.end());
  return vecValues.empty() ? 0 : vecValues[vecValues.size() / 2];
}

template <typename Call>
tagCase measure(const char* pcName, uint32_t ulPauseMs, Call&& fnCall) {
  tagCase stCase{pcName, {}};
  for (uint32_t i = 0; i < g_stOptions.ulCalls; ++i) {
    if (ulPauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ulPauseMs));
    const uint64_t ullStart = zqbench::threadCpuNs();
    fnCall(i);
    stCase.vecUs.push_back((zqbench::threadCpuNs() - ullStart) / 1e3);
  }
  return stCase;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    const size_t uEq = strArg.find('=');
    const std::string strName = strArg.substr(0, uEq);
    const std::string strValue = uEq == std::string::npos ? "" : strArg.substr(uEq + 1);
    if (strName == "--smoke") {
      g_stOptions.ulCalls = 4;
      g_stOptions.ulPauseMs = 20;
    } else if (strName == "--calls") {
      g_stOptions.ulCalls = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--pause-ms") {
      g_stOptions.ulPauseMs = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--json") {
      g_stOptions.strJson = strValue;
    } else if (strName == "--module") {
      g_stOptions.strModule = strValue;
    } else {
      fprintf(stderr,
              "usage: bench_local_addr [--calls=N] [--pause-ms=P] [--json=FILE] "
              "[--module=PATH] [--smoke]\n");
      return 2;
    }
  }
  if (g_stOptions.ulCalls == 0) return 2;
  CISourceFilter* pFilter = module().createSourceFilter(7, "local_addr");
  if (pFilter == nullptr || pFilter->openDestSource() != SRC_OK) zqbench::fail("open the port");
  const uint32_t ulPause = g_stOptions.ulPauseMs;
  const std::string strSame = cameraUrl(0);
  pFilter->setLocalAddr(strSame, 0);  // the URL of "the call before"
  std::vector<tagCase> vecCases;
  vecCases.push_back(measure("same_url", ulPause, [&](uint32_t) { pFilter->setLocalAddr(strSame, 0); }));
  // The URLs are made before the pauses: only the call is measured.
  std::vector<std::string> vecNew;
  for (uint32_t i = 0; i < g_stOptions.ulCalls; ++i) vecNew.push_back(cameraUrl(1000 + i));
  vecCases.push_back(
      measure("new_url", ulPause, [&](uint32_t i) { pFilter->setLocalAddr(vecNew[i], 0); }));
  vecCases.push_back(measure("hot_same_url", 0, [&](uint32_t) { pFilter->setLocalAddr(strSame, 0); }));
  std::mutex oMutex;
  std::string strStored;
  vecCases.push_back(measure("floor", ulPause, [&](uint32_t) {
    std::lock_guard<std::mutex> oLock(oMutex);
    strStored = strSame;
  }));
  vecCases.push_back(measure("empty", ulPause, [&](uint32_t) {}));
  module().deleteSourceFilter(7);

  FILE* pJson = g_stOptions.strJson.empty() ? nullptr : fopen(g_stOptions.strJson.c_str(), "w");
  if (pJson != nullptr) {
    fprintf(pJson, "{\"calls\": %u, \"pause_ms\": %u, \"pointer_bits\": %u, \"cases\": {",
            g_stOptions.ulCalls, ulPause, static_cast<unsigned>(sizeof(void*) * 8));
  }
  for (size_t i = 0; i < vecCases.size(); ++i) {
    const tagCase& c = vecCases[i];
    const double dMedian = median(c.vecUs);
    const double dWorst = *std::max_element(c.vecUs.begin(), c.vecUs.end());
    printf("%-13s median %7.2f us, worst %7.2f us (%zu calls)\n", c.pcName, dMedian, dWorst,
           c.vecUs.size());
    if (pJson != nullptr) {
      fprintf(pJson, "%s\"%s\": {\"median_us\": %.3f, \"worst_us\": %.3f}", i ? ", " : "",
              c.pcName, dMedian, dWorst);
    }
  }
  if (pJson != nullptr) {
    fprintf(pJson, "}}\n");
    fclose(pJson);
  }
  return 0;
}
