// The fetch path: a 2 MiB picture from a loopback HTTP server started here,
// through setLocalAddr and the fetching readDataPacket call, beside raw
// libcurl fetching the same URL into a buffer with one reused handle.
//
//   fetch/module   setLocalAddr + the call that runs the transfer; the
//                  packets are read afterwards, outside the time
//   fetch/curl     curl_easy_perform into a malloc'd 2 MiB buffer
//
// The same against the camera stand-in demanding Basic or Digest, with a
// password in the URL; raw libcurl is told the camera's scheme
// (CURLOPT_HTTPAUTH), as a user who knows the camera would. Both count the
// camera's requests per picture.
//
//   fetch/module_basic, fetch/curl_basic, fetch/module_digest, fetch/curl_digest
#include <curl/curl.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "camera_server.h"
#include "http_test_server.h"
#include "zq_platform_control.h"

namespace {

using zqbench::CBlock;

constexpr uint32_t PICTURE_SIZE = PICTURE_BUF_SIZE;  // the largest a fetch takes

std::string bigPicture() {
  std::string strPicture(PICTURE_SIZE, '\0');
  for (size_t i = 0; i < strPicture.size(); ++i) strPicture[i] = zqtest::patternByte(i);
  return strPicture;
}

zqtest::CHttpTestServer& server() {
  static zqtest::CHttpTestServer* s_pServer = [] {
    auto* pServer = new zqtest::CHttpTestServer(4);
    pServer->setPicture("big", bigPicture());
    return pServer;
  }();
  return *s_pServer;
}

double secondsSince(std::chrono::steady_clock::time_point oStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - oStart).count();
}

// The camera stand-in for strAuth ("basic" or "digest"), made on first use
// and kept for the program's life.
zqtest::CCameraServer& camera(const std::string& strAuth) {
  static std::map<std::string, std::unique_ptr<zqtest::CCameraServer>> s_mapCameras;
  std::unique_ptr<zqtest::CCameraServer>& pCamera = s_mapCameras[strAuth];
  if (!pCamera) {
    zqtest::tagCameraOptions stOptions;
    stOptions.strAuth = strAuth;
    stOptions.strPassword = "bench-pw";
    stOptions.strPicture = bigPicture();
    pCamera = std::make_unique<zqtest::CCameraServer>(stOptions);
  }
  return *pCamera;
}

const char* const CAMERA_LOGIN = "admin:bench-pw";

// Requests the camera saw per timed picture.
void countRequests(benchmark::State& state, const zqtest::CCameraServer* pCamera,
                   size_t uBefore) {
  if (pCamera == nullptr) return;
  state.counters["requests_per_picture"] = benchmark::Counter(
      static_cast<double>(pCamera->requests().size() - uBefore) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

void fetchModuleFrom(benchmark::State& state, const std::string& strUrl,
                     const zqtest::CCameraServer* pCamera, uint32_t ulPortID) {
  zqbench::CBenchPort oPort(ulPortID);
  zqbench::CHostReader oReader(PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD);
  const uint64_t ullPackets = zqbench::packetsFor(PICTURE_SIZE, oReader.capacity());
  // A filter fetches only once its queue's head slot has storage.
  const CBlock pcSmall = zqbench::makePicture(1024);
  if (oPort->sendDataPacket(pcSmall.get(), 1024, 0) != SRC_OK) zqbench::fail("sendDataPacket");
  oReader.load(oPort.filter());
  oReader.drainPicture(oPort.filter());

  auto fetchOne = [&] {
    const auto oStart = std::chrono::steady_clock::now();
    oPort->setLocalAddr(strUrl, 0);
    oReader.load(oPort.filter());
    const double dSeconds = secondsSince(oStart);
    if (oReader.drainPicture(oPort.filter()) != ullPackets) zqbench::fail("fetch came short");
    return dSeconds;
  };
  fetchOne();  // connects (and authenticates); later fetches reuse the connection
  const size_t uRequests = pCamera ? pCamera->requests().size() : 0;
  const tagZqAllocStats stBefore = zqPlatformAllocStats();
  for (auto _ : state) state.SetIterationTime(fetchOne());
  const tagZqAllocStats stAfter = zqPlatformAllocStats();
  countRequests(state, pCamera, uRequests);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PICTURE_SIZE);
  state.counters["allocs_per_fetch"] = benchmark::Counter(
      static_cast<double>(stAfter.ullMallocCalls - stBefore.ullMallocCalls) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

struct tagSink {
  char* pcBuffer;
  size_t uSize;
  size_t uLen;
};

extern "C" size_t sinkWrite(char* pcData, size_t uSize, size_t uCount, void* pUser) {
  tagSink* pstSink = static_cast<tagSink*>(pUser);
  const size_t uChunk = uSize * uCount;
  if (uChunk > pstSink->uSize - pstSink->uLen) return 0;
  memcpy(pstSink->pcBuffer + pstSink->uLen, pcData, uChunk);
  pstSink->uLen += uChunk;
  return uChunk;
}

struct CCurlDeleter {
  void operator()(CURL* pCurl) const { curl_easy_cleanup(pCurl); }
};

void fetchModule(benchmark::State& state) {
  fetchModuleFrom(state, server().url("/pic/big"), nullptr, 300);
}

void fetchModuleAuth(benchmark::State& state, const char* pcAuth, uint32_t ulPortID) {
  zqtest::CCameraServer& oCamera = camera(pcAuth);
  fetchModuleFrom(state, oCamera.url("/snap.jpg", CAMERA_LOGIN), &oCamera, ulPortID);
}

void fetchCurlFrom(benchmark::State& state, const std::string& strUrl, long lAuth,
                   const zqtest::CCameraServer* pCamera) {
  std::unique_ptr<CURL, CCurlDeleter> pCurl(curl_easy_init());
  if (!pCurl) zqbench::fail("curl_easy_init");
  const CBlock pcBuffer = zqbench::allocBlock(PICTURE_BUF_SIZE);
  tagSink stSink{pcBuffer.get(), PICTURE_BUF_SIZE, 0};
  curl_easy_setopt(pCurl.get(), CURLOPT_URL, strUrl.c_str());
  curl_easy_setopt(pCurl.get(), CURLOPT_WRITEFUNCTION, sinkWrite);
  curl_easy_setopt(pCurl.get(), CURLOPT_WRITEDATA, &stSink);
  if (lAuth != 0) curl_easy_setopt(pCurl.get(), CURLOPT_HTTPAUTH, lAuth);
  auto fetchOne = [&] {
    stSink.uLen = 0;
    const auto oStart = std::chrono::steady_clock::now();
    if (curl_easy_perform(pCurl.get()) != CURLE_OK) zqbench::fail("curl_easy_perform");
    const double dSeconds = secondsSince(oStart);
    if (stSink.uLen != PICTURE_SIZE) zqbench::fail("curl fetch came short");
    return dSeconds;
  };
  fetchOne();
  const size_t uRequests = pCamera ? pCamera->requests().size() : 0;
  for (auto _ : state) state.SetIterationTime(fetchOne());
  countRequests(state, pCamera, uRequests);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PICTURE_SIZE);
}

void fetchCurl(benchmark::State& state) {
  fetchCurlFrom(state, server().url("/pic/big"), 0, nullptr);
}

void fetchCurlAuth(benchmark::State& state, const char* pcAuth, long lAuth) {
  zqtest::CCameraServer& oCamera = camera(pcAuth);
  fetchCurlFrom(state, oCamera.url("/snap.jpg", CAMERA_LOGIN), lAuth, &oCamera);
}

}  // namespace

int main(int argc, char** argv) {
  if (!zqbench::initialize(&argc, argv)) return 1;
  const double dMinTime = zqbench::smoke() ? 0.01 : 1.0;
  benchmark::RegisterBenchmark("fetch/module", fetchModule)
      ->UseManualTime()->MinTime(dMinTime)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/curl", fetchCurl)
      ->UseManualTime()->MinTime(dMinTime)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/module_basic", fetchModuleAuth, "basic", 301)
      ->UseManualTime()->MinTime(dMinTime)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/curl_basic", fetchCurlAuth, "basic",
                               static_cast<long>(CURLAUTH_BASIC))
      ->UseManualTime()->MinTime(dMinTime)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/module_digest", fetchModuleAuth, "digest", 302)
      ->UseManualTime()->MinTime(dMinTime)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/curl_digest", fetchCurlAuth, "digest",
                               static_cast<long>(CURLAUTH_DIGEST))
      ->UseManualTime()->MinTime(dMinTime)->Unit(benchmark::kMillisecond);
  return zqbench::run();
}
