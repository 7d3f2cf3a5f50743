// Shared pieces of the picture-path tests: an opened filter of its own port
// in the built module, pictures whose bytes tell them apart, and a check of
// one captured log line.
#ifndef ZQ_TESTS_PICTURE_PICTURE_FIXTURE_H_
#define ZQ_TESTS_PICTURE_PICTURE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http_test_server.h"
#include "log_capture.h"
#include "log_expect.h"
#include "module_loader.h"
#include "picture_reader.h"
#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace pictest {

// uSize bytes that differ from picture to picture (by ulSeed) and from
// offset to offset, so a swapped, shifted or spliced picture shows.
std::string makePicture(size_t uSize, uint32_t ulSeed);

// A port number no other test of the program uses.
uint32_t nextPort();

// "http://127.0.0.1:PORT/x" for a loopback port nothing listens on.
std::string closedPortUrl();

// "[PortID: n]".
std::string portTag(uint32_t ulPort);

// One expected log line; the module identifier is the module's own unless
// named.
using tagLine = zqtest::tagExpectedLine;

// Exactly one captured line has pcFormat and it matches stWant field by
// field.
void expectOneLine(const zqtest::CLogCapture& oLog, const tagLine& stWant);

// A filter of a fresh port, created through the module's exports and opened
// (unless the test says otherwise); deleted at the end.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the filter without opening it.
  virtual bool openAtStart() const { return true; }

  // Pushes a picture and expects SRC_OK.
  void push(const std::string& strPicture);
  // Pushes a 1-byte picture and reads it out, so that the queue's head slot
  // has storage (which readDataPacket needs before it fetches anything) and
  // the stream stands at sequence 1.
  void prime(zqtest::CPictureReader& oReader);

  // A loopback server for this test, made on first use. It outlives the
  // filter, so the filter's keep-alive connection is closed before the
  // server stops and the stop does not wait for it to time out.
  zqtest::CHttpTestServer& server();

  uint32_t m_ulPort = 0;
  CISourceFilter* m_pFilter = nullptr;
  zqtest::CLogCapture m_oLog;

 private:
  std::unique_ptr<zqtest::CHttpTestServer> m_pServer;
};

// The same, with the filter left closed at the start.
class ClosedFilterTest : public FilterTest {
 protected:
  bool openAtStart() const override { return false; }
};

}  // namespace pictest

#endif  // ZQ_TESTS_PICTURE_PICTURE_FIXTURE_H_
