// A push or a URL that comes while readDataPacket waits idle goes through
// during that wait: the wait holds no lock. The platform's sleep hook makes
// the call from inside the module's idle wait and waits for it there, so the
// test needs no timing and shows a locked wait on any machine: the call then
// cannot finish before the wait does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "picture_fixture.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

// How long the call made inside the wait may take. A call that only waits
// for the lock takes microseconds; one that waits for the wait's end never
// comes back within this.
constexpr auto CALL_BOUND = std::chrono::seconds(5);

// Runs fnCall on a thread of its own from inside the reader thread's next
// ZELT_msleep, and waits there (bounded) for it to return.
class CCallInsideWait {
 public:
  explicit CCallInsideWait(std::function<void()> fnCall)
      : m_fnCall(std::move(fnCall)), m_idReader(std::this_thread::get_id()) {
    zqPlatformSetSleepHook(&CCallInsideWait::hook, this);
  }
  ~CCallInsideWait() {
    zqPlatformSetSleepHook(nullptr, nullptr);
    // A call that never returns would block the future's destructor, and
    // the filter it uses is deleted after the test: stop here instead.
    if (m_futCall.valid() && m_futCall.wait_for(CALL_BOUND) != std::future_status::ready) {
      fprintf(stderr, "the call made inside the idle wait never returned\n");
      std::abort();
    }
  }
  CCallInsideWait(const CCallInsideWait&) = delete;
  CCallInsideWait& operator=(const CCallInsideWait&) = delete;

  // Whether the hook ran the call, and whether the call had returned when
  // the bounded wait inside the idle wait ended. Read on the reader thread
  // after readDataPacket returned.
  bool ran() const { return m_bRan; }
  bool returnedInsideWait() const { return m_bReturned; }

 private:
  static void hook(uint32_t /*ulMilliseconds*/, void* pContext) {
    CCallInsideWait* pThis = static_cast<CCallInsideWait*>(pContext);
    if (std::this_thread::get_id() != pThis->m_idReader || pThis->m_bFired.exchange(true)) {
      return;
    }
    pThis->m_futCall = std::async(std::launch::async, pThis->m_fnCall);
    pThis->m_bReturned = pThis->m_futCall.wait_for(CALL_BOUND) == std::future_status::ready;
    pThis->m_bRan = true;
  }

  std::function<void()> m_fnCall;
  std::thread::id m_idReader;
  std::atomic<bool> m_bFired{false};  // the call is made once only
  std::future<void> m_futCall;
  bool m_bRan = false;
  bool m_bReturned = false;
};

using IdleWait = FilterTest;

TEST_F(IdleWait, CallsMadeDuringTheWaitReturnBeforeItEndsAndTheirPicturesComeNext) {
  const std::string strPushed = makePicture(5000, 17);
  const std::string strFetched = makePicture(3000, 18);
  server().setPicture("named", strFetched);
  const struct {
    const char* pcCall;
    std::function<void()> fnCall;
    const std::string& strPicture;
  } astCases[] = {
      {"sendDataPacket",
       [&] {
         EXPECT_EQ(m_pFilter->sendDataPacket(strPushed.data(),
                                             static_cast<uint32_t>(strPushed.size()), 0),
                   SRC_OK);
       },
       strPushed},
      {"setLocalAddr", [&] { m_pFilter->setLocalAddr(server().url("/pic/named"), 0); },
       strFetched},
  };
  zqtest::CPictureReader oReader(m_pFilter, 2044, 0);
  prime(oReader);
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcCall);
    const size_t uBefore = oReader.pictures().size();
    {
      CCallInsideWait oInside(stCase.fnCall);
      // Nothing to cut, no URL, an empty queue: this call waits idle.
      EXPECT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);
      ASSERT_TRUE(oInside.ran()) << "readDataPacket made no idle wait";
      EXPECT_TRUE(oInside.returnedInsideWait())
          << stCase.pcCall << " did not return within 5 s while readDataPacket waited idle";
    }
    // The next calls load the picture and cut it.
    ASSERT_TRUE(oReader.readPictures(1, 1000))
        << "the picture of " << stCase.pcCall << " did not come out";
    EXPECT_TRUE(oReader.pictures()[uBefore] == stCase.strPicture)
        << "another picture came out after " << stCase.pcCall;
  }
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

}  // namespace
