// Several host threads on one filter at once: producers pushing, one thread
// naming URLs, one reading (the host's rules hold: nobody opens, closes or
// deletes the filter meanwhile). Every accepted picture and every picture a
// server handed out comes out exactly once, whole, in order per producer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "picture_fixture.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

constexpr int PRODUCERS = 3;
constexpr int PICTURES_PER_PRODUCER = 100;
constexpr int URLS = 20;

// Every wait for another thread ends by this deadline: a stuck filter
// fails the test with a message instead of hanging it.
constexpr auto WAIT_BOUND = std::chrono::seconds(60);

// Producers push only while they hold a token; the reader hands one back
// when a pushed picture has come out. Pushed-but-not-yet-out pictures never
// exceed 16, so the queue is never full and no push is dropped.
class CTokens {
 public:
  explicit CTokens(int iCount) : m_iCount(iCount) {}
  // False when no token came by tpDeadline, or the wait was called off.
  bool take(std::chrono::steady_clock::time_point tpDeadline) {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    if (!m_oFree.wait_until(oLock, tpDeadline, [this] { return m_iCount > 0 || m_bOff; }) ||
        m_bOff) {
      return false;
    }
    --m_iCount;
    return true;
  }
  // Wakes every producer still waiting and lets none take a token again.
  void callOff() {
    {
      std::lock_guard<std::mutex> oLock(m_oMutex);
      m_bOff = true;
    }
    m_oFree.notify_all();
  }
  void give() {
    {
      std::lock_guard<std::mutex> oLock(m_oMutex);
      ++m_iCount;
    }
    m_oFree.notify_one();
  }

 private:
  std::mutex m_oMutex;
  std::condition_variable m_oFree;
  int m_iCount;
  bool m_bOff = false;
};

// "P<producer>|<index>|" or "U<k>|", then bytes of its own.
std::string taggedPicture(const std::string& strTag, uint32_t ulSeed) {
  return strTag + makePicture(100 + (ulSeed * 977) % 5000, ulSeed);
}

using Concurrency = FilterTest;

TEST_F(Concurrency, EveryAcceptedPictureArrivesOnceAndInOrder) {
  std::map<std::string, std::string> mapUrlPictures;  // target -> bytes
  for (int k = 0; k < URLS; ++k) {
    const std::string strName = "u" + std::to_string(k);
    const std::string strBytes = taggedPicture("U" + std::to_string(k) + "|", 5000 + k);
    server().setPicture(strName, strBytes);
    mapUrlPictures["/pic/" + strName] = strBytes;
  }
  zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
  prime(oReader);
  m_oLog.clear();

  CTokens oTokens(PICTURE_QUEUE_SLOTS);
  const auto tDeadline = std::chrono::steady_clock::now() + WAIT_BOUND;
  std::vector<std::thread> vecThreads;
  std::vector<uint32_t> vecPushResults(PRODUCERS * PICTURES_PER_PRODUCER, 99);
  for (int p = 0; p < PRODUCERS; ++p) {
    vecThreads.emplace_back([&, p] {
      for (int i = 0; i < PICTURES_PER_PRODUCER; ++i) {
        const std::string strPicture =
            taggedPicture("P" + std::to_string(p) + "|" + std::to_string(i) + "|", p * 1000 + i);
        if (!oTokens.take(tDeadline)) return;  // the reader gave up
        vecPushResults[p * PICTURES_PER_PRODUCER + i] =
            m_pFilter->sendDataPacket(strPicture.data(), static_cast<uint32_t>(strPicture.size()), 0);
      }
    });
  }
  vecThreads.emplace_back([&] {
    for (int k = 0; k < URLS; ++k) {
      m_pFilter->setLocalAddr(server().url("/pic/u" + std::to_string(k)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });

  // This thread reads until every pushed picture is out.
  size_t uSeen = oReader.pictures().size();
  int iPushedOut = 0;
  while (iPushedOut < PRODUCERS * PICTURES_PER_PRODUCER &&
         std::chrono::steady_clock::now() < tDeadline) {
    oReader.readOnce();
    for (; uSeen < oReader.pictures().size(); ++uSeen) {
      if (oReader.pictures()[uSeen][0] == 'P') {
        ++iPushedOut;
        oTokens.give();
      }
    }
  }
  // Producers still waiting for a token stop; the namer ends by itself.
  oTokens.callOff();
  for (std::thread& oThread : vecThreads) oThread.join();
  ASSERT_EQ(iPushedOut, PRODUCERS * PICTURES_PER_PRODUCER)
      << "pushed pictures still missing after " << WAIT_BOUND.count() << " s";
  oReader.drain();  // a URL named last may still be pending

  for (uint32_t ulResult : vecPushResults) EXPECT_EQ(ulResult, SRC_OK);
  EXPECT_TRUE(m_oLog.withFormat("[%s] %s the buffer queue is full.").empty());
  EXPECT_TRUE(m_oLog.withFormat("[%s] %s failed to get one picture from %s.").empty())
      << m_oLog.dump();
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];

  // Pushed pictures: each once, whole, in push order per producer.
  std::vector<int> vecNext(PRODUCERS, 0);
  std::vector<std::string> vecFetched;
  for (size_t i = 1; i < oReader.pictures().size(); ++i) {
    const std::string& strGot = oReader.pictures()[i];
    if (strGot[0] == 'U') {
      vecFetched.push_back(strGot);
      continue;
    }
    const int p = strGot[1] - '0';
    ASSERT_TRUE(p >= 0 && p < PRODUCERS) << "picture " << i;
    const int iIndex = vecNext[p]++;
    const std::string strWant =
        taggedPicture("P" + std::to_string(p) + "|" + std::to_string(iIndex) + "|", p * 1000 + iIndex);
    EXPECT_TRUE(strGot == strWant) << "picture " << i << " should be P" << p << "|" << iIndex;
  }
  for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(vecNext[p], PICTURES_PER_PRODUCER);

  // Fetched pictures: exactly those the server handed out, in that order.
  std::vector<std::string> vecServed;
  for (const std::string& strTarget : server().requestTargets()) {
    vecServed.push_back(mapUrlPictures.at(strTarget));
  }
  EXPECT_FALSE(vecServed.empty());
  EXPECT_TRUE(vecFetched == vecServed) << vecFetched.size() << " fetched, " << vecServed.size()
                                       << " served";
}

// One producer pushing as fast as it can against a reader and a URL namer:
// the queue fills up and drops. The producer is the only one that pushes,
// so a new "queue is full" line right after its push marks that push as
// dropped; every other push must come out, in order.
TEST_F(Concurrency, DroppedPushesAreTheOnesLoggedAndTheRestArrive) {
  constexpr int PUSHES = 400;
  const char* const QUEUE_FULL = "[%s] %s the buffer queue is full.";
  for (int k = 0; k < 5; ++k) {
    server().setPicture("u" + std::to_string(k), taggedPicture("U" + std::to_string(k) + "|", k));
  }
  zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
  prime(oReader);
  m_oLog.clear();

  std::vector<std::string> vecAccepted;
  std::atomic<bool> bProducerDone{false};
  std::thread oProducer([&] {
    for (int i = 0; i < PUSHES; ++i) {
      const std::string strPicture = taggedPicture("P0|" + std::to_string(i) + "|", i);
      const size_t uFullBefore = m_oLog.withFormat(QUEUE_FULL).size();
      EXPECT_EQ(m_pFilter->sendDataPacket(strPicture.data(),
                                          static_cast<uint32_t>(strPicture.size()), 0),
                SRC_OK);
      if (m_oLog.withFormat(QUEUE_FULL).size() == uFullBefore) vecAccepted.push_back(strPicture);
    }
    bProducerDone = true;
  });
  std::thread oNamer([&] {
    for (int k = 0; k < 5; ++k) {
      m_pFilter->setLocalAddr(server().url("/pic/u" + std::to_string(k)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Reads while the producer runs; the queue's rest comes out in drain().
  // Without the reader the producer's pushes meet no one and end quickly,
  // so a reader that gives up leaves threads that can still be joined.
  const auto tDeadline = std::chrono::steady_clock::now() + WAIT_BOUND;
  while (!bProducerDone.load() && std::chrono::steady_clock::now() < tDeadline) {
    oReader.readOnce();
  }
  const bool bProducerInTime = bProducerDone.load();
  oProducer.join();
  oNamer.join();
  ASSERT_TRUE(bProducerInTime) << "the producer's " << PUSHES << " pushes did not end within "
                               << WAIT_BOUND.count() << " s of reading";
  oReader.drain();

  std::vector<std::string> vecPushedOut;
  for (size_t i = 1; i < oReader.pictures().size(); ++i) {
    if (oReader.pictures()[i][0] == 'P') vecPushedOut.push_back(oReader.pictures()[i]);
  }
  const size_t uDropped = m_oLog.withFormat(QUEUE_FULL).size();
  EXPECT_EQ(vecAccepted.size() + uDropped, static_cast<size_t>(PUSHES));
  EXPECT_TRUE(vecPushedOut == vecAccepted)
      << vecPushedOut.size() << " out, " << vecAccepted.size() << " accepted";
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

}  // namespace
