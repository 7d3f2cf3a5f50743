// The transfer-failure line a host counts failed fetches by: every fetch
// that gives no picture writes "failed to get one picture! Errcode:N" with
// module id 0x6000001 exactly once, N being libcurl's code where libcurl
// failed and otherwise the code libcurl itself gives for the same fault,
// with the line that names the fault beside it. One row per kind of
// failure, against a camera in this process (raw_camera.h); the framing
// faults have their own table in framing_test.cpp, the bounds theirs in
// hostile_camera_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <curl/curl.h>

#include "raw_camera.h"
#include "tls_camera_fixture.h"

namespace {

using zqtest::ERawAfter;
using zqtest::rawAnswer;
using zqtest::tagRawAnswer;

const std::string PICTURE = pictest::makePicture(7788, 9);

struct tagFailureCase {
  const char* pcName;
  tagRawAnswer stAnswer;
  const char* pcUserInfo;  // "" or "user:password"
  const char* pcUrl;       // "" for the camera's; else a URL ({PORT} the camera's)
  int iCode;               // in the transfer-failure line
  const char* pcSays;      // in the line beside it
};

class FailureLine : public camtest::TlsCameraTest {};

TEST_F(FailureLine, EveryKindOfFailureWritesOneLineWithItsCode) {
  const std::string strHalf = PICTURE.substr(0, PICTURE.size() / 2);
  const std::string strLength = "Content-Length: " + std::to_string(PICTURE.size()) + "\r\n";
  const tagFailureCase astCases[] = {
      {"a status outside 2xx", {"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops"}, "", "",
       22, "failed to get one picture! HTTP status:500"},
      {"a redirect, not followed",
       {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, "", "", 22,
       "failed to get one picture! HTTP status:302"},
      {"credentials refused",
       {"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"c\"\r\nContent-Length: 0\r\n\r\n"},
       "admin:pw", "", 22, "failed to get one picture! HTTP status:401"},
      {"a camera that keeps asking",
       {"HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"c\", qop=\"auth\", nonce=\"n\", "
        "stale=true\r\nContent-Length: 0\r\n\r\n"},
       "admin:pw", "", 67, "The camera kept asking for credentials: 3 requests sent."},
      {"a header cut by the close",
       {"HTTP/1.1 200 OK\r\nContent-Len", ERawAfter::CLOSE}, "", "", 8,
       "The answer's header is incomplete."},
      {"a misframed answer",
       {rawAnswer(PICTURE, "Content-Length: 12ab\r\n"), ERawAfter::CLOSE}, "", "", 8,
       "cannot be read"},
      {"an encoding not asked for", {rawAnswer(PICTURE, "Content-Encoding: gzip\r\n")}, "", "",
       61, "was not asked for"},
      {"a body cut by the close",
       {"HTTP/1.1 200 OK\r\n" + strLength + "\r\n" + strHalf, ERawAfter::CLOSE}, "", "", 18,
       "libcurl: "},
      {"a body cut by a reset",
       {"HTTP/1.1 200 OK\r\n" + strLength + "\r\n" + strHalf, ERawAfter::RESET}, "", "", 56,
       "libcurl: "},
      {"closed with no answer", {"", ERawAfter::CLOSE}, "", "", 52, "libcurl: "},
      {"not HTTP", {"", ERawAfter::KEEP}, "", "ftp://127.0.0.1:{PORT}/x.jpg", 1, "libcurl: "},
      {"nothing listens", {"", ERawAfter::KEEP}, "", "http://127.0.0.1:1/x.jpg", 7, "libcurl: "},
  };
  for (const tagFailureCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    zqtest::CRawCamera oCamera(
        [&stCase](int, int, const std::string&) { return stCase.stAnswer; });
    std::string strUrl = stCase.pcUrl[0] == '\0' ? oCamera.url("/cam.jpg") : stCase.pcUrl;
    const size_t uPort = strUrl.find("{PORT}");
    if (uPort != std::string::npos) strUrl.replace(uPort, 6, std::to_string(oCamera.port()));
    if (stCase.pcUserInfo[0] != '\0') {
      strUrl.insert(strUrl.find("://") + 3, std::string(stCase.pcUserInfo) + "@");
    }
    m_oLog.clear();
    EXPECT_FALSE(fetch(strUrl)) << m_oLog.dump();
    EXPECT_EQ(transferFailures(),
              std::vector<std::string>{fetcherText("failed to get one picture! Errcode:" +
                                                   std::to_string(stCase.iCode))})
        << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText(stCase.pcSays), 1u) << m_oLog.dump();
  }
}

// A fetch whose own options libcurl refuses sends nothing, and its line
// gives the option's code.
TEST_F(FailureLine, ARefusedOptionOfTheFetchWritesTheLineWithItsCode) {
  zqtest::CRawCamera oCamera([](int, int, const std::string&) { return tagRawAnswer{rawAnswer(PICTURE)}; });
  zqtest::curlProbeRefuseOption(CURLOPT_FRESH_CONNECT, CURLE_BAD_FUNCTION_ARGUMENT);
  m_oLog.clear();
  EXPECT_FALSE(fetch(oCamera.url("/cam.jpg"))) << m_oLog.dump();
  zqtest::curlProbeReset();
  EXPECT_EQ(transferFailures(),
            std::vector<std::string>{fetcherText("failed to get one picture! Errcode:43")})
      << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText("failed to set user parameter for one curl object.[Error: 43]"), 1u)
      << m_oLog.dump();
  EXPECT_EQ(oCamera.requests(), 0);
  m_oLog.clear();
  EXPECT_TRUE(fetch(oCamera.url("/cam.jpg"))) << m_oLog.dump();
}

}  // namespace
