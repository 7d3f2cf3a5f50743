// The fetcher built from the module's objects with short bounds, so that
// stalled, dripping and refused servers are shown to end in a failed fetch
// within seconds: length unchanged, the transfer line with libcurl's code.
// The bounds count from the fetch's start and the last byte, the retry on
// a new connection included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fetch/http_connection_svr.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "picture_fixture.h"
#include "raw_camera.h"
#include "picture_compare.h"

namespace {

const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";
constexpr uint32_t PORT = 4242;

struct tagBoundCase {
  const char* pcName;
  std::string strPath;  // on the test server; empty for a closed port
  tagHttpBounds stBounds;
  int iCurlCode;
};

TEST(FetcherBounds, StalledSlowAndRefusedTransfersEndWithinTheirBounds) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("p", pictest::makePicture(4000, 1));
  oServer.setPicture("tiny", pictest::makePicture(400, 2));
  // 1 s to connect, 1 s of silence, 3 s in all.
  const tagHttpBounds stShort = {1000, 1000, 3000, 1000};
  // Never silent for long, so only the total bound ends it.
  const tagHttpBounds stTotalOnly = {1000, 30000, 1500, 1000};
  const tagBoundCase astCases[] = {
      {"no answer", "/stall", stShort, 28},
      {"half a body, then nothing", "/stall-body/p", stShort, 28},
      {"one byte every 100 ms, past the total bound", "/drip/p?ms=100", stShort, 28},
      {"one byte every 20 ms, past the total bound", "/drip/tiny?ms=20", stTotalOnly, 28},
      {"connection refused", "", stShort, 7},
  };
  for (const tagBoundCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    zqtest::CLogCapture oLog;
    CHttpConnectionSvr oConn(PORT, stCase.stBounds);
    ASSERT_EQ(oConn.initHttp(), SRC_OK);
    std::vector<char> vecBuffer(PICTURE_BUF_SIZE);
    uint32_t ulLength = PICTURE_BUF_SIZE;
    const std::string strUrl =
        stCase.strPath.empty() ? pictest::closedPortUrl() : oServer.url(stCase.strPath);
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(oConn.getPicture(strUrl, vecBuffer.data(), ulLength), SRC_ERR_FAILED);
    // Generous: the bounds are 1-3 s; a loaded machine may add some.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
    EXPECT_EQ(ulLength, PICTURE_BUF_SIZE);
    pictest::expectOneLine(oLog, {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "http_connection_svr",
                                  TRANSFER_FAILED,
                                  "[CHttpConnectionSvr::getPicture] " + pictest::portTag(PORT) +
                                      " failed to get one picture! Errcode:" +
                                      std::to_string(stCase.iCurlCode),
                                  0x6000001});
  }
}

// The same handle fetches normally after a transfer hit its bound.
TEST(FetcherBounds, HandleWorksAgainAfterATimeOut) {
  zqtest::CHttpTestServer oServer;
  const std::string strPicture = pictest::makePicture(30000, 3);
  oServer.setPicture("p", strPicture);
  CHttpConnectionSvr oConn(PORT, {1000, 1000, 3000, 1000});
  ASSERT_EQ(oConn.initHttp(), SRC_OK);
  std::vector<char> vecBuffer(PICTURE_BUF_SIZE);
  uint32_t ulLength = PICTURE_BUF_SIZE;
  ASSERT_EQ(oConn.getPicture(oServer.url("/stall"), vecBuffer.data(), ulLength), SRC_ERR_FAILED);
  ASSERT_EQ(oConn.getPicture(oServer.url("/pic/p"), vecBuffer.data(), ulLength), SRC_OK);
  ASSERT_EQ(ulLength, strPicture.size());
  EXPECT_TRUE(zqtest::samePicture(std::string(vecBuffer.data(), ulLength), strPicture));
}

}  // namespace

namespace {

double secondsOf(std::chrono::steady_clock::duration oDuration) {
  return std::chrono::duration<double>(oDuration).count();
}

// The silence bound counts from the last byte that came, however many came
// before: libcurl's low-speed check, an average, ended such a transfer
// seconds late (16 s for the module's 10 s after 1 MiB).
TEST(FetcherBounds, SilenceCountsFromTheLastByte) {
  const std::string strHalf = pictest::makePicture(1 << 20, 6);
  zqtest::CRawCamera oCamera([&strHalf](int, int, const std::string&) {
    return zqtest::tagRawAnswer{zqtest::rawAnswer(strHalf, "Content-Length: 2097152\r\n"),
                                zqtest::ERawAfter::HOLD};
  });
  zqtest::CLogCapture oLog;
  CHttpConnectionSvr oConn(PORT, {1000, 2000, 60000, 1000});
  ASSERT_EQ(oConn.initHttp(), SRC_OK);
  std::vector<char> vecBuffer(PICTURE_BUF_SIZE);
  uint32_t ulLength = PICTURE_BUF_SIZE;
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(oConn.getPicture(oCamera.url("/p"), vecBuffer.data(), ulLength), SRC_ERR_FAILED);
  const double dSeconds = secondsOf(std::chrono::steady_clock::now() - tStart);
  // Never before the bound; generous above it for a loaded machine, and
  // still below where the averaging check would have ended it (7 s).
  EXPECT_GE(dSeconds, 2.0);
  EXPECT_LT(dSeconds, 5.0);
  EXPECT_EQ(oLog.countText("failed to get one picture! Errcode:28"), 1u) << oLog.dump();
  EXPECT_EQ(oLog.countText("no header line or body byte came for 2000 ms (the silence bound): the "
                           "answer (HTTP status 200) stopped after 1048576 of 2097152 body "
                           "bytes, over a new connection."),
            1u)
      << oLog.dump();
}

// A kept connection found spoilt before the request after a 401: the
// retry on a new connection gets only what is left of the total, and the
// report line shows the whole fetch and the retry.
TEST(FetcherBounds, RetryGetsOnlyWhatIsLeftOfTheTotal) {
  // A 401 that takes 2.5 s to come, 4 bytes each step, with bytes past its
  // end in its last step: libcurl reads no further than the body's length,
  // so they wait on the socket for the look before the next request.
  std::string str401;
  for (size_t uBody = 25; str401.empty() || str401.size() % 4 != 0; ++uBody) {
    str401 = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
             "Content-Length: " + std::to_string(uBody) + "\r\n\r\n" + std::string(uBody, 'u') +
             "\r\n";
  }
  const uint32_t ulDripMs = static_cast<uint32_t>(2500 / (str401.size() / 4));
  zqtest::CRawCamera oCamera([&](int, int, const std::string&) {
    return zqtest::tagRawAnswer{str401, zqtest::ERawAfter::KEEP, ulDripMs, 4};
  });
  zqtest::CLogCapture oLog;
  CHttpConnectionSvr oConn(PORT, {1000, 2000, 3000, 1000});
  ASSERT_EQ(oConn.initHttp(), SRC_OK);
  std::vector<char> vecBuffer(PICTURE_BUF_SIZE);
  uint32_t ulLength = PICTURE_BUF_SIZE;
  const std::string strUrl = "http://admin:pw@127.0.0.1:" + std::to_string(oCamera.port()) + "/p";
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(oConn.getPicture(strUrl, vecBuffer.data(), ulLength), SRC_ERR_FAILED);
  const double dSeconds = secondsOf(std::chrono::steady_clock::now() - tStart);
  // A fresh 3 s for the retry would end near 5.5 s. libcurl may fire its
  // time-out a fraction of a millisecond before the 3 s our clock sees.
  EXPECT_GE(dSeconds, 2.95);
  EXPECT_LT(dSeconds, 5.0);
  EXPECT_EQ(oCamera.connections(), 2);
  EXPECT_EQ(oLog.countText("failed to get one picture! Errcode:28"), 1u) << oLog.dump();
  EXPECT_EQ(oLog.countText("; retry yes"), 1u) << oLog.dump();
}

}  // namespace
