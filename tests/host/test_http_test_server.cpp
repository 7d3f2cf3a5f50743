// The loopback test server that the end-to-end tests start and stop.
#include <gtest/gtest.h>

#include "http_test_server.h"

// A server that is never asked anything must still stop when destroyed:
// tests use one to get a port that nobody listens on any more.
TEST(TestServer, StopsWhenDestroyedRightAfterStart) {
  for (int i = 0; i < 20; ++i) {
    zqtest::CHttpTestServer oServer;
    EXPECT_GT(oServer.port(), 0);
  }
}
