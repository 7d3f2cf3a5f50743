// Bytes a camera sends past its answer never become any part of a later
// picture, over HTTP and HTTPS, while a camera that sends just its answers
// keeps one connection for all its pictures. Over TLS such bytes may sit in
// the TLS library's buffer, where a poll() of the socket cannot see them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "raw_camera.h"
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
  // Over plain HTTP the camera writes its excess with the body (TCP has no
  // records): excess that comes only after the next request went out is,
  // to any client, that request's answer.
  const tagCase astCases[] = {
      {"answer", true, true, "none"},    {"crlf", true, true, "none"},
      {"answer", false, true, "none"},   {"crlf", false, true, "none"},
      {"answer", true, true, "digest"},  {"answer", false, true, "digest"},
      {"answer", true, false, "none"},   {"crlf", true, false, "none"},
      {"answer", true, false, "digest"},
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

// The kept connection carries TCP keepalive with the module's idle time and
// interval, below the idle times after which NATs and firewalls forget a
// connection: read off the module's own socket to the camera, found among
// this process's descriptors by its peer.
TEST_F(StaleBytes, KeptConnectionCarriesTcpKeepalive) {
  const std::string strPicture = makePicture(2000, 3);
  zqtest::CRawCamera oCamera([&strPicture](int, int, const std::string&) {
    return zqtest::tagRawAnswer{zqtest::rawAnswer(strPicture)};
  });
  ASSERT_TRUE(fetch(oCamera.url("/k.jpg"))) << m_oLog.dump();
  int iFound = 0;
  for (const auto& oEntry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int iFd = std::stoi(oEntry.path().filename().string());
    sockaddr_in stPeer{};
    socklen_t uPeer = sizeof(stPeer);
    if (getpeername(iFd, reinterpret_cast<sockaddr*>(&stPeer), &uPeer) != 0 ||
        stPeer.sin_family != AF_INET || ntohs(stPeer.sin_port) != oCamera.port()) {
      continue;
    }
    ++iFound;
    int iOn = 0;
    int iIdle = 0;
    int iInterval = 0;
    socklen_t uSize = sizeof(int);
    ASSERT_EQ(getsockopt(iFd, SOL_SOCKET, SO_KEEPALIVE, &iOn, &uSize), 0);
    ASSERT_EQ(getsockopt(iFd, IPPROTO_TCP, TCP_KEEPIDLE, &iIdle, &uSize), 0);
    ASSERT_EQ(getsockopt(iFd, IPPROTO_TCP, TCP_KEEPINTVL, &iInterval, &uSize), 0);
    EXPECT_EQ(iOn, 1);
    EXPECT_EQ(iIdle, 10);
    EXPECT_EQ(iInterval, 5);
  }
  EXPECT_EQ(iFound, 1) << "the module's connections to the camera";
}

}  // namespace
