// The loopback test server that the end-to-end tests start and stop.
#include <gtest/gtest.h>

#include <httplib.h>

#include "http_test_server.h"

// A server that is never asked anything must still stop when destroyed:
// tests use one to get a port that nobody listens on any more.
TEST(TestServer, StopsWhenDestroyedRightAfterStart) {
  for (int i = 0; i < 20; ++i) {
    zqtest::CHttpTestServer oServer;
    EXPECT_GT(oServer.port(), 0);
  }
}

// /bytes/N serves exactly N pattern bytes, N = 0 included.
TEST(TestServer, BytesPathServesExactlyTheLengthAsked) {
  zqtest::CHttpTestServer oServer;
  httplib::Client oClient("127.0.0.1", oServer.port());
  oClient.set_read_timeout(10, 0);
  for (size_t uLength : {size_t{0}, size_t{1}, size_t{70000}}) {
    const auto oRes = oClient.Get(("/bytes/" + std::to_string(uLength)).c_str());
    ASSERT_TRUE(oRes) << "no answer for " << uLength << " bytes";
    EXPECT_EQ(oRes->status, 200);
    ASSERT_EQ(oRes->body.size(), uLength);
    for (size_t i = 0; i < uLength; ++i) ASSERT_EQ(oRes->body[i], zqtest::patternByte(i)) << i;
  }
}
