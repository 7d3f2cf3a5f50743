// Bytes a camera sends past its answer never become any part of a later
// picture, over HTTP and HTTPS, while a camera that sends just its answers
// keeps one connection for all its pictures. Over TLS such bytes may sit in
// the TLS library's buffer, where a poll() of the socket cannot see them.
#include <gtest/gtest.h>

#include <string>

#include "tls_camera_fixture.h"

namespace {

using pictest::makePicture;
using zqtest::CCameraServer;
using zqtest::tagCameraOptions;

class StaleBytes : public camtest::TlsCameraTest {
 protected:
  // Fetches uCount pictures from a camera with these options; the number
  // that came right.
  size_t rightPictures(const tagCameraOptions& stOptions, size_t uCount,
                       size_t* puConnections) {
    CCameraServer oCamera(stOptions);
    size_t uRight = 0;
    for (size_t i = 0; i < uCount; ++i) {
      m_oLog.clear();
      const bool bCame = fetch(oCamera.url("/snap.jpg", "admin:st-pw"));
      const bool bRight = bCame && m_oReader.pictures().back() == stOptions.strPicture;
      EXPECT_TRUE(bRight) << "picture " << i + 1 << ": "
                          << (bCame ? m_oReader.pictures().back().substr(0, 40) : "none") << "\n"
                          << m_oLog.dump();
      uRight += bRight;
    }
    *puConnections = oCamera.connections();
    return uRight;
  }
};

TEST_F(StaleBytes, BytesPastAnAnswerNeverMakeAPicture) {
  struct tagCase {
    const char* pcExtra;
    bool bJoined;  // in the body's write: over TLS, in its last record
    bool bHttps;
    const char* pcAuth;  // "digest": a 401 with excess comes first, on the same connection
  };
  const tagCase astCases[] = {
      {"answer", true, true, "none"},    {"crlf", true, true, "none"},
      {"answer", false, true, "none"},   {"crlf", false, true, "none"},
      {"answer", true, true, "digest"},  {"answer", false, true, "digest"},
      {"answer", true, false, "none"},   {"crlf", true, false, "none"},
      {"answer", true, false, "digest"}, {"answer", false, false, "digest"},
  };
  constexpr size_t kPictures = 6;
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(std::string(stCase.pcExtra) + (stCase.bJoined ? " joined" : " apart") +
                 (stCase.bHttps ? " https " : " http ") + stCase.pcAuth);
    tagCameraOptions stOptions;
    stOptions.strExtra = stCase.pcExtra;
    stOptions.bExtraJoined = stCase.bJoined;
    stOptions.strAuth = stCase.pcAuth;
    stOptions.strPassword = "st-pw";
    stOptions.strPicture = makePicture(25000, 2);
    if (stCase.bHttps) stOptions.strCertStem = certStem("good");
    size_t uConnections = 0;
    EXPECT_EQ(rightPictures(stOptions, kPictures, &uConnections), kPictures);
    // Each connection is spoilt by its first answer's excess; the first
    // picture from a Digest camera may take one more, spoilt by its 401
    // (over plain HTTP libcurl closes that one itself).
    EXPECT_GE(uConnections, kPictures);
    EXPECT_LE(uConnections, kPictures + (std::string(stCase.pcAuth) == "digest" ? 1 : 0));
  }
}

// A handshake on a camera's CPU costs far more than here: a camera that
// sends just its answers keeps its one connection, HTTPS included.
TEST_F(StaleBytes, CameraThatBehavesKeepsItsConnection) {
  for (bool bHttps : {true, false}) {
    SCOPED_TRACE(bHttps ? "https" : "http");
    tagCameraOptions stOptions;
    stOptions.strAuth = "digest";
    stOptions.strPassword = "st-pw";
    stOptions.strPicture = makePicture(60000, 3);
    if (bHttps) stOptions.strCertStem = certStem("good");
    size_t uConnections = 0;
    EXPECT_EQ(rightPictures(stOptions, 5, &uConnections), 5u);
    EXPECT_EQ(uConnections, 1u);
  }
}

}  // namespace

