// The fetcher built from the module's objects with short bounds, so that
// stalled, dripping and refused servers are shown to end in a failed fetch
// within seconds: length unchanged, the transfer line with libcurl's code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_connection_svr.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "picture_fixture.h"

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
  // 1 s to connect, abandoned below 1 KiB/s for 1 s, 3 s in all.
  const tagHttpBounds stShort = {1000, 1024, 1, 3000};
  // Slow but above the low-speed bound, so only the total bound ends it.
  const tagHttpBounds stTotalOnly = {1000, 1, 30, 1500};
  const tagBoundCase astCases[] = {
      {"no answer", "/stall", stShort, 28},
      {"half a body, then nothing", "/stall-body/p", stShort, 28},
      {"one byte every 100 ms", "/drip/p?ms=100", stShort, 28},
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
  CHttpConnectionSvr oConn(PORT, {1000, 1024, 1, 3000});
  ASSERT_EQ(oConn.initHttp(), SRC_OK);
  std::vector<char> vecBuffer(PICTURE_BUF_SIZE);
  uint32_t ulLength = PICTURE_BUF_SIZE;
  ASSERT_EQ(oConn.getPicture(oServer.url("/stall"), vecBuffer.data(), ulLength), SRC_ERR_FAILED);
  ASSERT_EQ(oConn.getPicture(oServer.url("/pic/p"), vecBuffer.data(), ulLength), SRC_OK);
  ASSERT_EQ(ulLength, strPicture.size());
  EXPECT_EQ(std::string(vecBuffer.data(), ulLength), strPicture);
}

}  // namespace
