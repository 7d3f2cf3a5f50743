// Requests over kept connections, judged on evidence: a camera slow to
// answer a kept request is asked once and its picture comes when it
// answers; a request that a NAT's flushed table lost goes again over a new
// connection at once; a camera that never answers on a kept connection
// costs one picture, then gets a new connection for each; a well-framed
// error answer keeps its connection. Over HTTP and HTTPS, against cameras
// in the test's own process (raw_camera.h) and a real NAT of network
// namespaces (nat_netns.h).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "camera_fixture.h"
#include "fault_proxy.h"
#include "nat_netns.h"
#include "raw_camera.h"
#include "tls_camera_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqtest::ERawAfter;
using zqtest::tagRawAnswer;

// The module's silence bound, and what a loaded machine may add to a fetch.
constexpr double SILENCE_S = 10.0;
constexpr double SLACK_S = 4.0;

double secondsSince(Clock::time_point tStart) {
  return std::chrono::duration<double>(Clock::now() - tStart).count();
}

class KeptEvidence : public camtest::TlsCameraTest {
 protected:
  // One fetch, timed; true when a picture came.
  bool timedFetch(const std::string& strUrl, double* pdSeconds) {
    const Clock::time_point tStart = Clock::now();
    const bool bPicture = fetch(strUrl);
    *pdSeconds = secondsSince(tStart);
    return bPicture;
  }
};

// Cameras that answer every request after their first one on a connection
// only after a while (a busy camera's CPU, a slow link): each picture is
// asked for once, over the one connection, and comes when the camera
// answers. Before, a kept request unanswered for 3 s went again over a new
// connection: two requests a picture, each 3 s late.
struct tagSlowCase {
  const char* pcName;
  bool bTls;
  uint32_t ulAnswerMs;  // the camera's wait before a kept request's answer
};
void PrintTo(const tagSlowCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

class SlowKeptCamera : public KeptEvidence, public ::testing::WithParamInterface<tagSlowCase> {};

TEST_P(SlowKeptCamera, IsAskedOnceAndItsPictureComesWhenItAnswers) {
  const tagSlowCase& stCase = GetParam();
  const std::string strPicture = pictest::makePicture(20000, 41);
  zqtest::CRawCamera oCamera(
      [&](int, int iRequest, const std::string&) {
        tagRawAnswer stAnswer{zqtest::rawAnswer(strPicture)};
        if (iRequest > 1) {
          stAnswer.ulDripMs = stCase.ulAnswerMs;  // a wait before the first byte
          stAnswer.vecPauses = {0};
        }
        return stAnswer;
      },
      stCase.bTls ? certStem("good") : "");
  const std::string strUrl = oCamera.url("/snap.jpg");
  const double dAnswerS = stCase.ulAnswerMs / 1000.0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i + 1));
    double dSeconds = 0;
    ASSERT_TRUE(timedFetch(strUrl, &dSeconds)) << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
    if (i == 0) continue;
    EXPECT_GE(dSeconds, dAnswerS) << "a picture before the camera answered";
    EXPECT_LT(dSeconds, dAnswerS + SLACK_S) << "the picture came long after the answer";
    RecordProperty("picture_" + std::to_string(i + 1) + "_after_answer_ms",
                   std::to_string(static_cast<long>((dSeconds - dAnswerS) * 1000.0)));
  }
  EXPECT_EQ(oCamera.requests(), 3) << "a request per picture, none sent twice\n" << m_oLog.dump();
  EXPECT_EQ(oCamera.connections(), 1) << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText("retry yes"), 0u) << m_oLog.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowKeptCamera,
    ::testing::Values(tagSlowCase{"After2500ms", false, 2500},
                      tagSlowCase{"After3500ms", false, 3500},
                      tagSlowCase{"After6000ms", false, 6000},
                      tagSlowCase{"After9000ms", false, 9000},
                      tagSlowCase{"TlsAfter3500ms", true, 3500},
                      tagSlowCase{"TlsAfter9000ms", true, 9000}),
    [](const ::testing::TestParamInfo<tagSlowCase>& stInfo) {
      return std::string(stInfo.param.pcName);
    });

// A camera that keeps each connection open after its first answer and
// never answers on it again, though its TCP takes every request: the
// second picture waits out the silence bound (nothing says the request was
// lost), one line says so, and every later fetch takes a new connection.
// Before, each second picture came after a 3 s wait and a second request.
struct tagDeafCase {
  const char* pcName;
  bool bTls;
};
void PrintTo(const tagDeafCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

class DeafOnKeptConnections : public KeptEvidence,
                              public ::testing::WithParamInterface<tagDeafCase> {};

TEST_P(DeafOnKeptConnections, CostsOnePictureThenEachFetchTakesANewConnection) {
  const std::string strPicture = pictest::makePicture(9000, 43);
  std::mutex oMutex;
  std::map<int, int> mapAnswered;  // requests answered, by connection
  zqtest::CRawCamera oCamera(
      [&](int iConnection, int, const std::string&) {
        std::lock_guard<std::mutex> oLock(oMutex);
        if (mapAnswered[iConnection]++ > 0) return tagRawAnswer{"", ERawAfter::HOLD};
        return tagRawAnswer{zqtest::rawAnswer(strPicture)};
      },
      GetParam().bTls ? certStem("good") : "");
  const std::string strUrl = oCamera.url("/snap.jpg");
  const char* const pcWant = "PXPP";
  int iPictures = 0;
  for (int i = 0; pcWant[i] != '\0'; ++i) {
    SCOPED_TRACE("fetch " + std::to_string(i + 1));
    double dSeconds = 0;
    const bool bPicture = timedFetch(strUrl, &dSeconds);
    EXPECT_EQ(bPicture, pcWant[i] == 'P') << m_oLog.dump();
    EXPECT_LT(dSeconds, SILENCE_S + SLACK_S);
    iPictures += bPicture ? 1 : 0;
    if (pcWant[i] == 'X') {
      EXPECT_EQ(m_oLog.countText("(the silence bound): no answer came, over a connection kept "
                                 "idle for "),
                1u)
          << m_oLog.dump();
    }
  }
  EXPECT_EQ(iPictures, 3);
  EXPECT_EQ(m_oLog.countText("the camera left a request over a kept connection unanswered that "
                             "its TCP had taken: its later fetches take new connections."),
            1u)
      << m_oLog.dump();
  EXPECT_EQ(oCamera.requests(), 4) << "no request sent twice\n" << m_oLog.dump();
  EXPECT_EQ(oCamera.connections(), 3) << m_oLog.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeafOnKeptConnections,
                         ::testing::Values(tagDeafCase{"Http", false}, tagDeafCase{"Https", true}),
                         [](const ::testing::TestParamInfo<tagDeafCase>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

// Well-framed answers that are no picture (a 401 without credentials, a
// 404, a 503; an empty 200, a text page) leave a sound connection: the
// pictures after them go over it. Before, each took a new connection.
TEST_F(KeptEvidence, WellFramedAnswersWithoutAPictureKeepTheirConnection) {
  struct tagCase {
    const char* pcName;
    const char* pcHead;  // the answer's status line and headers
    const char* pcBody;
    const char* pcLine;  // a text of the line that says why no picture came
  };
  const tagCase astCases[] = {
      {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n",
       "<html>no</html>", "HTTP status:401"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n", "<html>no</html>",
       "HTTP status:404"},
      {"503", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", "<html>no</html>",
       "HTTP status:503"},
      {"empty 200", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n", "",
       "The answer is empty (HTTP status 200)"},
      {"text page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n",
       "<html><body>Login</body></html>", "The camera answered a "},
  };
  const std::string strPicture = pictest::makePicture(7000, 47);
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    for (const bool bTls : {false, true}) {
      SCOPED_TRACE(bTls ? "https" : "http");
      const std::string strBody = stCase.pcBody;
      zqtest::CRawCamera oCamera(
          [&](int, int, const std::string& strRequest) {
            if (strRequest.rfind("GET /error", 0) == 0) {
              return tagRawAnswer{std::string(stCase.pcHead) + "Content-Length: " +
                                  std::to_string(strBody.size()) + "\r\n\r\n" + strBody};
            }
            return tagRawAnswer{zqtest::rawAnswer(strPicture)};
          },
          bTls ? certStem("good") : "");
      m_oLog.clear();
      EXPECT_FALSE(fetch(oCamera.url("/error"))) << m_oLog.dump();
      EXPECT_EQ(m_oLog.countText(stCase.pcLine), 1u) << m_oLog.dump();
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(fetch(oCamera.url("/pic"))) << m_oLog.dump();
        EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
      }
      EXPECT_EQ(oCamera.connections(), 1) << m_oLog.dump();
      EXPECT_EQ(oCamera.requests(), 3) << m_oLog.dump();
    }
  }
}

// A NAT that forgets every connection at once (its table flushed, as
// `conntrack -F` does; nf_conntrack_tcp_loose 0, so a flushed flow's
// packets are dropped): the request over the kept connection is never
// acknowledged, and it goes again over a new connection as soon as the
// kernel has had to send it again. Before, it waited 3 s for a first byte.
TEST_F(KeptEvidence, RequestLostBehindAFlushedNatGoesAgainAtOnce) {
  zqtest::CNatNetns oNat(600);
  if (!oNat.ok()) GTEST_SKIP() << "skipped: " << oNat.why();
  const std::string strPicture = pictest::makePicture(30000, 53);
  server().setPicture("cam", strPicture);
  zqtest::CFaultProxy oProxy(static_cast<uint16_t>(server().port()), 1, zqtest::tagFaultPlan{},
                             zqtest::CNatNetns::SERVER_ADDRESS, oNat.serverNetns());
  // This thread's fetches leave from the NAT's client side.
  zqtest::CNetnsVisit oVisit(oNat.clientNetns());
  const std::string strUrl = oProxy.url(0, "/pic/cam");
  double dSeconds = 0;
  ASSERT_TRUE(timedFetch(strUrl, &dSeconds)) << m_oLog.dump();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("flush " + std::to_string(i + 1));
    ASSERT_TRUE(oNat.flushTable()) << oNat.why();
    m_oLog.clear();
    ASSERT_TRUE(timedFetch(strUrl, &dSeconds)) << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
    // Found in about a second (at most two), then a new connection on a
    // path of a few microseconds; the old fixed wait alone was 3 s.
    EXPECT_LT(dSeconds, 3.0) << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText("; connection new;"), 1u) << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText("retry yes"), 1u) << m_oLog.dump();
    RecordProperty("picture_after_flush_" + std::to_string(i + 1) + "_ms",
                   std::to_string(static_cast<long>(dSeconds * 1000.0)));
    // The next picture goes over the new connection again.
    m_oLog.clear();
    ASSERT_TRUE(timedFetch(strUrl, &dSeconds)) << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText("; connection kept;"), 1u) << m_oLog.dump();
  }
  EXPECT_EQ(oProxy.counts().ullConnections, 3u);
}

}  // namespace
