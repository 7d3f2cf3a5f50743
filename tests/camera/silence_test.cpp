// Silence is the same on every transport: header lines and body bytes are
// the camera's sign of life, nothing else. HTTP/2 cameras (h2_camera.py,
// python3-h2 over TLS) that stall an answer while sending a frame that
// carries none once a second (PING, SETTINGS, WINDOW_UPDATE, an empty
// DATA frame; one with no HEADERS at all) free the port at the silence
// bound. Before, every TLS record counted, and such a fetch held the port
// for the whole 120 s.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "camera_fixture.h"
#include "python_http_server.h"
#include "tls_camera_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The module's silence bound, and what a loaded machine may add to it
// (libcurl's progress callback looks about once a second).
constexpr double SILENCE_S = 10.0;
constexpr double SLACK_S = 4.0;

struct tagStallCase {
  const char* pcName;
  const char* pcFrame;  // h2_camera.py's --stall
  bool bHeaders;        // HEADERS before the stall
  const char* pcWhere;  // where the bound's line says the answer stopped
};
void PrintTo(const tagStallCase& stCase, std::ostream* pOut) { *pOut << stCase.pcName; }

#define SILENCE_LINE "no header line or body byte came for 10000 ms (the silence bound): "

const tagStallCase STALL_CASES[] = {
    {"Pings", "ping", true, "the answer (HTTP status 200) stopped after 0 of 7788 body bytes"},
    {"Settings", "settings", true,
     "the answer (HTTP status 200) stopped after 0 of 7788 body bytes"},
    {"WindowUpdates", "window-update", true,
     "the answer (HTTP status 200) stopped after 0 of 7788 body bytes"},
    {"EmptyData", "empty-data", true,
     "the answer (HTTP status 200) stopped after 0 of 7788 body bytes"},
    {"PingsWithoutHeaders", "ping", false, "no answer came"},
};

class Http2Stall : public camtest::TlsCameraTest,
                   public ::testing::WithParamInterface<tagStallCase> {};

TEST_P(Http2Stall, EndsAtTheSilenceBoundAndTheNextFetchTakesANewConnection) {
  const tagStallCase& stCase = GetParam();
  std::string strDir = "/tmp/zq-h2-stall-XXXXXX";
  ASSERT_NE(mkdtemp(&strDir[0]), nullptr);
  const std::string strPicture = pictest::makePicture(7788, 61);
  std::ofstream(strDir + "/picture", std::ios::binary) << strPicture;
  std::vector<std::string> vecArgs = {
      "/usr/bin/python3", "-u", ZQ_TEST_SUPPORT_DIR "/h2_camera.py", "--events",
      strDir + "/events", "--picture", strDir + "/picture", "--cert", certStem("good") + ".pem",
      "--key", certStem("good") + ".key", "--stall", stCase.pcFrame, "--lifetime", "200"};
  if (!stCase.bHeaders) vecArgs.push_back("--stall-without-headers");
  zqtest::tagChildServer stCamera = zqtest::startPythonServer(vecArgs);
  const std::string strBase = "https://127.0.0.1:" + std::to_string(stCamera.iPort);

  const Clock::time_point tStart = Clock::now();
  EXPECT_FALSE(fetch(strBase + "/snap")) << m_oLog.dump();
  const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
  EXPECT_GE(dSeconds, SILENCE_S - 0.5);
  EXPECT_LT(dSeconds, SILENCE_S + SLACK_S) << "the frames held the port";
  RecordProperty("fetch_ms", std::to_string(static_cast<long>(dSeconds * 1000.0)));
  EXPECT_EQ(m_oLog.countText(fetcherText("failed to get one picture! Errcode:28")), 1u)
      << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText(std::string(SILENCE_LINE) + stCase.pcWhere +
                             ", over a new connection."),
            1u)
      << m_oLog.dump();
  // A stalled stream's connection is not used again: the next picture
  // comes over a new one.
  m_oLog.clear();
  ASSERT_TRUE(fetch(strBase + "/next")) << m_oLog.dump();
  EXPECT_TRUE(m_oReader.pictures().back() == strPicture);
  EXPECT_EQ(m_oLog.countText("; connection new; HTTP 2;"), 1u) << m_oLog.dump();
  zqtest::stopChildServer(stCamera);
  std::ifstream oEvents(strDir + "/events");
  int iAccepted = 0;
  for (std::string strLine; std::getline(oEvents, strLine);) {
    if (strLine.rfind("accept", 0) == 0) ++iAccepted;
  }
  EXPECT_EQ(iAccepted, 2);
  std::error_code oIgnored;
  std::filesystem::remove_all(strDir, oIgnored);
}

INSTANTIATE_TEST_SUITE_P(Cases, Http2Stall, ::testing::ValuesIn(STALL_CASES),
                         [](const ::testing::TestParamInfo<tagStallCase>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

}  // namespace
