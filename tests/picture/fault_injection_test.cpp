// Faults on the fetch path with pictures queued around them: each failed
// fetch costs only its own picture; every accepted queued picture still
// arrives intact and in order, and the stream has no gap or phantom.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

const char* const FETCH_FAILED = "[%s] %s failed to get one picture from %s.";
const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";

using FaultInjection = FilterTest;

// Each round: three pictures queued, the first one partly cut, a failing
// URL named, two more pushed. One reader for all rounds, so a lost, doubled
// or phantom picture anywhere breaks the sequence.
TEST_F(FaultInjection, QueuedPicturesSurviveEveryKindOfFailedFetch) {
  server().setPicture("half", makePicture(300000, 1));
  const std::string astrUrls[] = {
      pictest::closedPortUrl(),          server().url("/reset/half"),
      server().url("/bytes/2097153"),    server().url("/status/404"),
      server().url("/status/500"),       server().url("/redirect/half"),
      "gopher://127.0.0.1:1/x",          server().url("/status/503"),
  };
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  std::vector<std::string> vecWant;
  uint32_t ulSeed = 0;
  for (const std::string& strUrl : astrUrls) {
    SCOPED_TRACE(strUrl);
    for (int i = 0; i < 3; ++i) {
      vecWant.push_back(makePicture(2000 + 1500 * i, ++ulSeed));
      push(vecWant.back());
    }
    ASSERT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);
    ASSERT_EQ(oReader.readOnce(), SRC_OK);
    m_pFilter->setLocalAddr(strUrl, 0);
    for (int i = 0; i < 2; ++i) {
      vecWant.push_back(makePicture(10 + 3000 * i, ++ulSeed));
      push(vecWant.back());
    }
    oReader.drain();
  }
  EXPECT_EQ(m_oLog.withFormat(FETCH_FAILED).size(), sizeof(astrUrls) / sizeof(astrUrls[0]));
  ASSERT_EQ(oReader.pictures().size(), vecWant.size());
  for (size_t i = 0; i < vecWant.size(); ++i) {
    EXPECT_TRUE(oReader.pictures()[i] == vecWant[i]) << "picture " << i;
  }
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// A server that accepts and never answers holds the filter only as long as
// the module's own bound (about 10 s without data); a push waiting for the
// lock meanwhile gets in afterwards, and the queue comes out whole.
TEST_F(FaultInjection, StalledServerFreesThePortWithinTheModulesBound) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
  prime(oReader);
  std::vector<std::string> vecWant;
  for (int i = 0; i < 3; ++i) {
    vecWant.push_back(makePicture(4000, 10 + i));
    push(vecWant.back());
  }
  m_pFilter->setLocalAddr(server().url("/stall"), 0);
  const std::string strLate = makePicture(900, 20);
  vecWant.push_back(strLate);

  const auto tStart = std::chrono::steady_clock::now();
  std::future<uint32_t> oFetch = std::async(std::launch::async, [&] { return oReader.readOnce(); });
  // Pushes from another thread wait for the fetch to end.
  while (server().requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint32_t ulPush = m_pFilter->sendDataPacket(strLate.data(), 900, 0);
  EXPECT_EQ(oFetch.get(), SRC_ERR_NO_PACKET);
  const auto tTaken = std::chrono::steady_clock::now() - tStart;
  EXPECT_EQ(ulPush, SRC_OK);
  // Generous: the bound is 10 s, the point is that it ends at all.
  EXPECT_LT(tTaken, std::chrono::seconds(60));
  EXPECT_GE(tTaken, std::chrono::seconds(5));  // it was the bound, not the server, that ended it
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "http_connection_svr",
                                  TRANSFER_FAILED,
                                  "[CHttpConnectionSvr::getPicture] " + pictest::portTag(m_ulPort) +
                                      " failed to get one picture! Errcode:28",
                                  0x6000001});
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 1 + vecWant.size());
  for (size_t i = 0; i < vecWant.size(); ++i) {
    EXPECT_TRUE(oReader.pictures()[i + 1] == vecWant[i]) << "picture " << i;
  }
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// A slow camera that keeps sending is not cut off: a small picture dripped
// well below the low-speed limit, for less time than its window, arrives.
TEST_F(FaultInjection, SlowButLiveServerStillDelivers) {
  const std::string strSlow = makePicture(200, 30);
  server().setPicture("slow", strSlow);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
  prime(oReader);
  const std::string strQueued = makePicture(3000, 31);
  push(strQueued);
  m_pFilter->setLocalAddr(server().url("/drip/slow?ms=5"), 0);
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 3u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[1], strSlow));
  EXPECT_TRUE(oReader.pictures()[2] == strQueued);
  EXPECT_TRUE(m_oLog.withFormat(FETCH_FAILED).empty()) << m_oLog.dump();
}

}  // namespace
