// Cameras on real networks: a fleet of ports fetching through the
// project's fault proxy (tests/support/fault_proxy.h) from a local nginx,
// and beside it, at the same time through a proxy of its own with the same
// faults, plain libcurl with the module's bounds (5 s to connect, 10 s of
// silence, 120 s in all). The NAT rows put a real NAT that forgets idle
// connections between the fleet and the proxy (tests/support/nat_netns.h):
// a userspace proxy never sees TCP keepalive probes.
//
//   bench_netfault [--row=NAME]... [--scale=F] [--cameras=N] [--json=FILE]
//                  [--module=PATH] [--smoke]
//
// Rows (NAME): nat-30, nat-60, nat-120 (NAT forgets after 20 s idle,
// a picture every 30, 60 or 120 s), cut-1pct (1% of answers cut mid-body,
// RST and FIN in turn), away-30 (a quarter of the cameras away for 30 s,
// half black-holed, half reset), rtt-100 (100 ms round trip, 10 ms jitter,
// 20 Mbit/s shared uplink), near-total (a camera whose answer takes about
// 110 s of the 120 s bound). --scale multiplies the rows' own times (NAT
// timeout, periods, outage, the slow camera's picture size); the module's
// bounds do not scale, so below 1 a NAT row whose timeout falls under the
// keepalive time measures the resend on a new connection, not keepalive.
// --smoke: scale 0.1, 4 cameras, the NAT rows and the slow camera left out.
//
// Per row and side: pictures requested, delivered, lost, wrong (a picture
// with a byte or packet out of place), lost outside an outage, the time
// the fetch held the port (the module: the readDataPacket call that
// fetched, which holds the port's lock; plain libcurl: curl_easy_perform)
// median / p99 / max, and the client connections the proxy accepted. The
// program ends with an error only when a picture came out wrong or a row
// could not run at all; a NAT row without namespaces says "skipped" and why.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fault_proxy.h"
#include "module_loader.h"
#include "nat_netns.h"
#include "nginx_server.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqtest::CFaultProxy;
using zqtest::tagFaultPlan;

constexpr uint32_t CAPACITY = PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD;
constexpr uint32_t PICTURE_BYTES = 200 * 1024;
// The module's bounds, given to plain libcurl too.
constexpr long CONNECT_MS = 5000;
constexpr long TOTAL_MS = 120000;
constexpr long SILENCE_S = 10;

struct tagOptions {
  std::vector<std::string> vecRows;
  double dScale = 1;
  uint32_t ulCameras = 16;
  std::string strJson;
  std::string strModule;
  bool bSmoke = false;
};
tagOptions g_stOptions;

struct tagRow {
  std::string strName;
  std::string strWhat;
  bool bNat = false;
  uint32_t ulNatTimeoutS = 0;  // scaled
  double dPeriodS = 0;         // between one camera's pictures, scaled
  uint32_t ulPictures = 0;     // per camera
  uint32_t ulCameras = 0;
  uint32_t ulPictureBytes = PICTURE_BYTES;
  tagFaultPlan stPlan;
  // A quarter of the cameras away from dAwayAtS for dAwayForS (scaled).
  double dAwayAtS = 0;
  double dAwayForS = 0;
};

std::vector<tagRow> makeRows(double s, uint32_t ulCameras) {
  std::vector<tagRow> vecRows;
  for (uint32_t ulPeriod : {30u, 60u, 120u}) {
    tagRow r;
    r.strName = "nat-" + std::to_string(ulPeriod);
    r.strWhat = "NAT idle 20 s, a picture every " + std::to_string(ulPeriod) + " s";
    r.bNat = true;
    r.ulNatTimeoutS = std::max(1u, static_cast<uint32_t>(20 * s + 0.5));
    r.dPeriodS = ulPeriod * s;
    r.ulPictures = 3;
    r.ulCameras = ulCameras;
    vecRows.push_back(r);
  }
  {
    tagRow r;
    r.strName = "cut-1pct";
    r.strWhat = "1% of answers cut mid-body (RST, FIN)";
    r.dPeriodS = 1;
    r.ulPictures = std::max(4u, static_cast<uint32_t>(60 * s));
    r.ulCameras = ulCameras * 2;
    r.stPlan.dCutShare = 0.01;
    r.stPlan.ulCutAfterBytes = PICTURE_BYTES / 2;
    r.stPlan.eCut = zqtest::ECutFault::IN_TURN;
    vecRows.push_back(r);
  }
  {
    tagRow r;
    r.strName = "away-30";
    r.strWhat = "a quarter of the cameras away for 30 s";
    r.dPeriodS = 2 * s;
    r.ulPictures = std::max(4u, static_cast<uint32_t>(30));
    r.ulCameras = ulCameras;
    r.dAwayAtS = 10 * s;
    r.dAwayForS = 30 * s;
    vecRows.push_back(r);
  }
  {
    tagRow r;
    r.strName = "rtt-100";
    r.strWhat = "100 ms RTT, 10 ms jitter, 20 Mbit/s shared uplink";
    r.dPeriodS = 2;
    r.ulPictures = std::max(3u, static_cast<uint32_t>(15 * s));
    r.ulCameras = ulCameras;
    r.stPlan.ulDelayMs = 50;
    r.stPlan.ulJitterMs = 10;
    r.stPlan.ullUplinkBytesPerSec = 20000000 / 8;
    vecRows.push_back(r);
  }
  {
    tagRow r;
    r.strName = "near-total";
    r.strWhat = "a camera whose answer takes about 110 s";
    r.dPeriodS = 1;
    r.ulPictures = 1;
    r.ulCameras = 1;
    // 110 s at the rate, at scale 1: just inside the 120 s bound.
    r.stPlan.ullCameraBytesPerSec = PICTURE_BYTES / 110;
    r.ulPictureBytes = std::max<uint32_t>(4096, static_cast<uint32_t>(PICTURE_BYTES * s));
    vecRows.push_back(r);
  }
  return vecRows;
}

bool parseOptions(int argc, char** argv) {
  tagOptions& o = g_stOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    const size_t uEq = strArg.find('=');
    const std::string strName = strArg.substr(0, uEq);
    const std::string strValue = uEq == std::string::npos ? "" : strArg.substr(uEq + 1);
    if (strName == "--smoke") {
      o.bSmoke = true;
    } else if (strName == "--row") {
      o.vecRows.push_back(strValue);
    } else if (strName == "--scale") {
      o.dScale = std::stod(strValue);
    } else if (strName == "--cameras") {
      o.ulCameras = static_cast<uint32_t>(std::stoul(strValue));
    } else if (strName == "--json") {
      o.strJson = strValue;
    } else if (strName == "--module") {
      o.strModule = strValue;
    } else {
      fprintf(stderr, "bench_netfault: unknown argument %s\n", strArg.c_str());
      return false;
    }
  }
  if (o.bSmoke) {
    o.dScale = std::min(o.dScale, 0.1);
    o.ulCameras = std::min<uint32_t>(o.ulCameras, 4);
  }
  return o.dScale > 0 && o.ulCameras >= 4;
}

enum class EOutcome { DELIVERED, LOST, WRONG };

struct tagFetch {
  EOutcome eOutcome = EOutcome::LOST;
  double dHoldMs = 0;
  double dStartS = 0;  // from the row's start
  bool bAwayCamera = false;
};

// One camera's fetcher: the module's port or plain libcurl.
class CFetcher {
 public:
  virtual ~CFetcher() = default;
  virtual bool open() = 0;
  virtual tagFetch fetch(const std::string& strUrl, const std::string& strPicture) = 0;
};

class CModuleFetcher : public CFetcher {
 public:
  explicit CModuleFetcher(uint32_t ulPortID) : m_ulPortID(ulPortID), m_oReader(CAPACITY) {}
  ~CModuleFetcher() override {
    if (m_pFilter != nullptr) zqbench::moduleAt(g_stOptions.strModule).deleteSourceFilter(m_ulPortID);
  }
  bool open() override {
    m_pFilter = zqbench::moduleAt(g_stOptions.strModule).createSourceFilter(m_ulPortID, "netfault");
    return zqbench::openForUrls(m_pFilter, m_oReader);
  }
  tagFetch fetch(const std::string& strUrl, const std::string& strPicture) override {
    tagFetch stFetch;
    m_pFilter->setLocalAddr(strUrl, 0);
    const Clock::time_point tStart = Clock::now();
    const uint32_t ulLoad = m_oReader.read(m_pFilter);
    stFetch.dHoldMs = std::chrono::duration<double, std::milli>(Clock::now() - tStart).count();
    if (ulLoad != SRC_ERR_NO_PACKET) {
      stFetch.eOutcome = EOutcome::WRONG;
      return stFetch;
    }
    std::string strGot;
    for (uint32_t ulIndex = 0;; ++ulIndex) {
      if (m_oReader.read(m_pFilter) != SRC_OK) {
        stFetch.eOutcome = ulIndex == 0 ? EOutcome::LOST : EOutcome::WRONG;
        return stFetch;
      }
      tagImagePacketHead stHead;
      memcpy(&stHead, m_oReader.buffer(), sizeof(stHead));
      if (stHead.packetIndex() != static_cast<uint16_t>(ulIndex) ||
          stHead.payloadLen() + PACKET_HEAD_LEN != m_oReader.packetLength()) {
        stFetch.eOutcome = EOutcome::WRONG;
        return stFetch;
      }
      strGot.append(m_oReader.buffer() + PACKET_HEAD_LEN, stHead.payloadLen());
      if (m_oReader.lastPacket()) break;
    }
    stFetch.eOutcome = strGot == strPicture ? EOutcome::DELIVERED : EOutcome::WRONG;
    return stFetch;
  }

 private:
  uint32_t m_ulPortID;
  CISourceFilter* m_pFilter = nullptr;
  zqbench::CHostReader m_oReader;
};

size_t appendBody(char* pcData, size_t uSize, size_t uCount, void* pUser) {
  static_cast<std::string*>(pUser)->append(pcData, uSize * uCount);
  return uSize * uCount;
}

// Plain libcurl, one reused handle, with the module's bounds: silence as
// less than a byte a second for 10 s.
class CCurlFetcher : public CFetcher {
 public:
  ~CCurlFetcher() override {
    if (m_pCurl != nullptr) curl_easy_cleanup(m_pCurl);
  }
  bool open() override {
    m_pCurl = curl_easy_init();
    if (m_pCurl == nullptr) return false;
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &m_strBody);
    curl_easy_setopt(m_pCurl, CURLOPT_PROXY, "");
    curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_MS);
    curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT_MS, TOTAL_MS);
    curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_TIME, SILENCE_S);
    curl_easy_setopt(m_pCurl, CURLOPT_FAILONERROR, 1L);
    return true;
  }
  tagFetch fetch(const std::string& strUrl, const std::string& strPicture) override {
    tagFetch stFetch;
    m_strBody.clear();
    curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
    const Clock::time_point tStart = Clock::now();
    const CURLcode eCode = curl_easy_perform(m_pCurl);
    stFetch.dHoldMs = std::chrono::duration<double, std::milli>(Clock::now() - tStart).count();
    if (eCode != CURLE_OK) return stFetch;
    stFetch.eOutcome = m_strBody == strPicture ? EOutcome::DELIVERED : EOutcome::WRONG;
    return stFetch;
  }

 private:
  CURL* m_pCurl = nullptr;
  std::string m_strBody;
};

struct tagSideResult {
  uint64_t ullRequested = 0, ullDelivered = 0, ullLost = 0, ullWrong = 0, ullLostOutside = 0;
  double dMedianMs = 0, dP99Ms = 0, dMaxMs = 0;
  uint64_t ullConnections = 0;
  bool bRan = false;
};

double quantile(std::vector<double> vecValues, double dQ) {
  if (vecValues.empty()) return 0;
  std::sort(vecValues.begin(), vecValues.end());
  const size_t uAt = std::min(vecValues.size() - 1, static_cast<size_t>(dQ * (vecValues.size() - 1) + 0.5));
  return vecValues[uAt];
}

// Runs one side of a row: its own proxy (in the NAT's server namespace for
// a NAT row), a thread per camera, each in the NAT's client namespace.
tagSideResult runSide(const tagRow& stRow, bool bModule, uint16_t usNginxPort,
                      const std::vector<std::string>& vecPictures, uint32_t ulPortBase,
                      const zqtest::CNatNetns* pNat) {
  tagSideResult stResult;
  std::unique_ptr<CFaultProxy> pProxy;
  try {
    pProxy = pNat == nullptr
                 ? std::make_unique<CFaultProxy>(usNginxPort, stRow.ulCameras, stRow.stPlan)
                 : std::make_unique<CFaultProxy>(usNginxPort, stRow.ulCameras, stRow.stPlan,
                                                 zqtest::CNatNetns::SERVER_ADDRESS, pNat->serverNetns());
  } catch (const std::exception& e) {
    fprintf(stderr, "bench_netfault: %s\n", e.what());
    return stResult;
  }
  const Clock::time_point tRowStart = Clock::now();
  std::mutex oMutex;
  std::vector<tagFetch> vecFetches;
  std::atomic<bool> bOpenFailed{false};
  const auto period = std::chrono::duration<double>(stRow.dPeriodS);
  const uint32_t ulAway = stRow.dAwayForS > 0 ? stRow.ulCameras / 4 : 0;
  std::vector<std::thread> vecThreads;
  for (uint32_t i = 0; i < stRow.ulCameras; ++i) {
    vecThreads.emplace_back([&, i] {
      std::unique_ptr<zqtest::CNetnsVisit> pVisit;
      if (pNat != nullptr) pVisit = std::make_unique<zqtest::CNetnsVisit>(pNat->clientNetns());
      std::unique_ptr<CFetcher> pFetcher;
      if (bModule) {
        pFetcher = std::make_unique<CModuleFetcher>(ulPortBase + i);
      } else {
        pFetcher = std::make_unique<CCurlFetcher>();
      }
      if (!pFetcher->open()) {
        bOpenFailed.store(true);
        return;
      }
      const std::string strUrl = pProxy->url(i, "/cams/" + std::to_string(i) + ".jpg");
      const std::string& strPicture = vecPictures[i % vecPictures.size()];
      // The cameras' pictures spread over the period.
      const auto tFirst = tRowStart + std::chrono::duration_cast<Clock::duration>(period * i / stRow.ulCameras);
      for (uint32_t k = 0; k < stRow.ulPictures; ++k) {
        std::this_thread::sleep_until(tFirst + std::chrono::duration_cast<Clock::duration>(period * k));
        const double dStartS = std::chrono::duration<double>(Clock::now() - tRowStart).count();
        tagFetch stFetch = pFetcher->fetch(strUrl, strPicture);
        stFetch.dStartS = dStartS;
        stFetch.bAwayCamera = i < ulAway;
        std::lock_guard<std::mutex> oLock(oMutex);
        vecFetches.push_back(stFetch);
      }
    });
  }
  if (ulAway > 0) {
    std::this_thread::sleep_until(tRowStart + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(stRow.dAwayAtS)));
    for (uint32_t i = 0; i < ulAway; ++i) {
      pProxy->takeAway(i, i % 2 == 0 ? zqtest::EAwayFault::BLACK_HOLE : zqtest::EAwayFault::RESET,
                       static_cast<uint32_t>(stRow.dAwayForS * 1000));
    }
  }
  for (std::thread& oThread : vecThreads) oThread.join();
  if (bOpenFailed.load()) return stResult;
  stResult.bRan = true;
  std::vector<double> vecHold;
  for (const tagFetch& stFetch : vecFetches) {
    ++stResult.ullRequested;
    vecHold.push_back(stFetch.dHoldMs);
    if (stFetch.eOutcome == EOutcome::DELIVERED) ++stResult.ullDelivered;
    if (stFetch.eOutcome == EOutcome::WRONG) ++stResult.ullWrong;
    if (stFetch.eOutcome != EOutcome::LOST) continue;
    ++stResult.ullLost;
    // A picture asked for while its camera was away is the outage's; any
    // other is a loss of its own.
    const bool bInOutage = stFetch.bAwayCamera && stFetch.dStartS >= stRow.dAwayAtS &&
                           stFetch.dStartS < stRow.dAwayAtS + stRow.dAwayForS;
    if (!bInOutage) ++stResult.ullLostOutside;
  }
  stResult.dMedianMs = quantile(vecHold, 0.5);
  stResult.dP99Ms = quantile(vecHold, 0.99);
  stResult.dMaxMs = vecHold.empty() ? 0 : *std::max_element(vecHold.begin(), vecHold.end());
  stResult.ullConnections = pProxy->counts().ullConnections;
  return stResult;
}

std::string sideJson(const char* pcSide, const tagSideResult& r) {
  char acLine[512];
  snprintf(acLine, sizeof(acLine),
           "\"%s\": {\"requested\": %llu, \"delivered\": %llu, \"lost\": %llu, \"wrong\": %llu, "
           "\"lost_outside_outage\": %llu, \"hold_ms_median\": %.1f, \"hold_ms_p99\": %.1f, "
           "\"hold_ms_max\": %.1f, \"connections\": %llu}",
           pcSide, static_cast<unsigned long long>(r.ullRequested),
           static_cast<unsigned long long>(r.ullDelivered), static_cast<unsigned long long>(r.ullLost),
           static_cast<unsigned long long>(r.ullWrong), static_cast<unsigned long long>(r.ullLostOutside),
           r.dMedianMs, r.dP99Ms, r.dMaxMs, static_cast<unsigned long long>(r.ullConnections));
  return acLine;
}

void printSide(const tagRow& stRow, const char* pcSide, const tagSideResult& r) {
  printf("%-11s %-7s %5llu %5llu %5llu %5llu %7llu %9.1f %9.1f %9.1f %6llu\n", stRow.strName.c_str(), pcSide,
         static_cast<unsigned long long>(r.ullRequested), static_cast<unsigned long long>(r.ullDelivered),
         static_cast<unsigned long long>(r.ullLost), static_cast<unsigned long long>(r.ullWrong),
         static_cast<unsigned long long>(r.ullLostOutside), r.dMedianMs, r.dP99Ms, r.dMaxMs,
         static_cast<unsigned long long>(r.ullConnections));
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!parseOptions(argc, argv)) {
    fprintf(stderr, "usage: bench_netfault [--row=NAME]... [--scale=F] [--cameras=N] [--json=FILE] "
                    "[--module=PATH] [--smoke]\n");
    return 2;
  }
  const tagOptions& o = g_stOptions;
  zqbench::moduleAt(o.strModule);
  std::vector<tagRow> vecRows;
  for (const tagRow& stRow : makeRows(o.dScale, o.ulCameras)) {
    const bool bAsked = o.vecRows.empty() ? !(o.bSmoke && (stRow.bNat || stRow.strName == "near-total"))
                                          : std::find(o.vecRows.begin(), o.vecRows.end(), stRow.strName) !=
                                                o.vecRows.end();
    if (bAsked) vecRows.push_back(stRow);
  }
  if (vecRows.empty()) {
    fprintf(stderr, "bench_netfault: no such row\n");
    return 2;
  }
  uint32_t ulPictureNames = 0;
  for (const tagRow& stRow : vecRows) ulPictureNames = std::max(ulPictureNames, stRow.ulCameras);
  printf("bench_netfault: scale %.3g (the rows' times; the module's bounds do not scale), %u cameras\n",
         o.dScale, o.ulCameras);
  printf("%-11s %-7s %5s %5s %5s %5s %7s %9s %9s %9s %6s\n", "row", "side", "req", "got", "lost", "wrong",
         "outside", "hold_p50", "hold_p99", "hold_max", "conns");
  std::string strJson = "{\"scale\": " + std::to_string(o.dScale) + ", \"rows\": [";
  bool bWrong = false;
  bool bFailed = false;
  uint32_t ulPortBase = 1000;
  for (size_t uRow = 0; uRow < vecRows.size(); ++uRow) {
    const tagRow& stRow = vecRows[uRow];
    std::vector<std::string> vecPictures;
    for (uint32_t k = 0; k < 16; ++k) vecPictures.push_back(zqbench::cameraPicture(stRow.ulPictureBytes, k));
    zqbench::CNginxServer oNginx(vecPictures, ulPictureNames);
    // A NAT of its own for each side, so that the sides run at the same time.
    std::unique_ptr<zqtest::CNatNetns> apNat[2];
    std::string strSkipped;
    if (stRow.bNat) {
      for (auto& pNat : apNat) {
        pNat = std::make_unique<zqtest::CNatNetns>(stRow.ulNatTimeoutS);
        if (!pNat->ok()) strSkipped = pNat->why();
      }
    }
    if (uRow > 0) strJson += ", ";
    strJson += "{\"row\": \"" + stRow.strName + "\", \"what\": \"" + stRow.strWhat + "\"";
    if (!strSkipped.empty()) {
      printf("%-11s skipped: %s\n", stRow.strName.c_str(), strSkipped.c_str());
      strJson += ", \"skipped\": \"" + strSkipped + "\"}";
      continue;
    }
    tagSideResult astResult[2];
    std::thread oFloor([&] {
      astResult[1] = runSide(stRow, false, oNginx.port(), vecPictures, 0, apNat[1].get());
    });
    astResult[0] = runSide(stRow, true, oNginx.port(), vecPictures, ulPortBase, apNat[0].get());
    oFloor.join();
    ulPortBase += stRow.ulCameras;
    strJson += ", " + sideJson("module", astResult[0]) + ", " + sideJson("libcurl", astResult[1]) + "}";
    printSide(stRow, "module", astResult[0]);
    printSide(stRow, "libcurl", astResult[1]);
    for (const tagSideResult& r : astResult) {
      bWrong = bWrong || r.ullWrong > 0;
      bFailed = bFailed || !r.bRan;
    }
  }
  strJson += "]}\n";
  if (!o.strJson.empty()) {
    FILE* pFile = fopen(o.strJson.c_str(), "w");
    if (pFile == nullptr || fputs(strJson.c_str(), pFile) < 0 || fclose(pFile) != 0) {
      fprintf(stderr, "bench_netfault: cannot write %s\n", o.strJson.c_str());
      return 1;
    }
  }
  if (bWrong) fprintf(stderr, "bench_netfault: a picture came out wrong\n");
  if (bFailed) fprintf(stderr, "bench_netfault: a side could not run\n");
  return bWrong || bFailed ? 1 : 0;
}
