// Answers whose framing cannot be trusted give no picture, over HTTP and
// HTTPS, while the next picture on the port comes right on a new
// connection; what TLS 1.3 may send between answers keeps the connection;
// a Digest camera that keeps asking gets a few requests, not thousands.
// Against cameras that write their answers byte by byte (raw_camera.h),
// and an HTTP/2 one (h2_camera.py).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "python_http_server.h"
#include "raw_camera.h"
#include "tls_camera_fixture.h"

namespace {

using pictest::makePicture;
using zqtest::CRawCamera;
using zqtest::ERawAfter;
using zqtest::rawAnswer;
using zqtest::tagRawAnswer;

const std::string PICTURE = makePicture(7788, 5);
const std::string HALF = PICTURE.substr(0, PICTURE.size() / 2);

class Framing : public camtest::TlsCameraTest {
 protected:
  // The port's next picture, from the same camera, comes right.
  void expectNextPictureRight(const CRawCamera& oCamera) {
    ASSERT_TRUE(fetch(oCamera.url("/good"))) << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == PICTURE);
  }
};

// A good answer on /good; on any other path the case's answer.
zqtest::RawResponder answering(const tagRawAnswer& stBad) {
  return [stBad](int, int, const std::string& strRequest) {
    if (strRequest.rfind("GET /good ", 0) == 0) return tagRawAnswer{rawAnswer(PICTURE)};
    return stBad;
  };
}

TEST_F(Framing, MisframedAnswersAreRefused) {
  struct tagCase {
    const char* pcName;
    bool bHttps;
    tagRawAnswer stAnswer;
    const char* pcSays;  // in the one line that says why
    int iCode;           // of the transfer-failure line: libcurl's for the fault
  };
  const tagCase astCases[] = {
      {"length 2^63, half the body", false,
       {rawAnswer(HALF, "Content-Length: 9223372036854775808\r\n"), ERawAfter::CLOSE},
       "Content-Length \"9223372036854775808\" cannot be read", 8},
      {"length 2^64, half the body", true,
       {rawAnswer(HALF, "Content-Length: 18446744073709551616\r\n"), ERawAfter::CLOSE},
       "Content-Length \"18446744073709551616\" cannot be read", 8},
      {"length of letters", false,
       {rawAnswer(HALF, "Content-Length: 12ab\r\n"), ERawAfter::CLOSE},
       "Content-Length \"12ab\" cannot be read", 8},
      {"two lengths", false,
       {rawAnswer(PICTURE.substr(0, 3000), "Content-Length: 3000\r\nContent-Length: 7788\r\n")},
       "two different lengths, 3000 and 7788", 8},
      {"a list of two lengths", true,
       {rawAnswer(PICTURE.substr(0, 3000), "Content-Length: 3000, 7788\r\n")},
       "two different lengths, 3000 and 7788", 8},
      {"gzip", false, {rawAnswer(PICTURE, "Content-Encoding: gzip\r\n")}, "encoding \"gzip\"",
       61},
      {"identity then br", true,
       {rawAnswer(PICTURE, "Content-Encoding: identity\r\nContent-Encoding: br\r\n")},
       "encoding \"br\"", 61},
      {"no length, cut, no close_notify", true,
       {rawAnswer(HALF, "", true), ERawAfter::CLOSE_ABRUPTLY},
       "ended without TLS close_notify", 56},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    CRawCamera oCamera(answering(stCase.stAnswer), stCase.bHttps ? certStem("good") : "");
    m_oLog.clear();
    EXPECT_FALSE(fetch(oCamera.url("/bad"))) << m_oLog.dump();
    EXPECT_EQ(transferFailures(),
              std::vector<std::string>{fetcherText("failed to get one picture! Errcode:" +
                                                   std::to_string(stCase.iCode))})
        << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText(stCase.pcSays), 1u) << m_oLog.dump();
    expectNextPictureRight(oCamera);
    // The refused answer's connection was not kept for the next request.
    EXPECT_EQ(oCamera.connections(), 2);
  }
}

// What the rules allow stays a picture: repeats of one length, identity,
// and over TLS an answer framed by a close that came with close_notify.
TEST_F(Framing, SoundAnswersStayPictures) {
  struct tagCase {
    const char* pcName;
    bool bHttps;
    tagRawAnswer stAnswer;
  };
  const tagCase astCases[] = {
      {"one length twice", false,
       {rawAnswer(PICTURE, "Content-Length: 7788\r\nContent-Length: 7788\r\n")}},
      {"a list of one length", true, {rawAnswer(PICTURE, "Content-Length: 7788 , 7788\r\n")}},
      {"identity", false, {rawAnswer(PICTURE, "Content-Encoding: Identity\r\n")}},
      {"no length, close_notify", true, {rawAnswer(PICTURE, "", true), ERawAfter::CLOSE}},
      {"no length, plain close", false, {rawAnswer(PICTURE, "", true), ERawAfter::CLOSE}},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    CRawCamera oCamera(answering(stCase.stAnswer), stCase.bHttps ? certStem("good") : "");
    ASSERT_TRUE(fetch(oCamera.url("/sound"))) << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == PICTURE);
    expectNextPictureRight(oCamera);
  }
}

// TLS 1.3 lets a server send a session ticket or a KeyUpdate at any time:
// neither is a byte of the next answer, so ten pictures take one
// connection. A close_notify after each answer ends each connection.
TEST_F(Framing, TlsMessagesAfterAnAnswerKeepTheConnection) {
  struct tagCase {
    const char* pcName;
    ERawAfter enAfter;
    int iConnections;
  };
  const tagCase astCases[] = {
      {"session ticket", ERawAfter::TICKET, 1},
      {"KeyUpdate", ERawAfter::KEY_UPDATE, 1},
      {"KeyUpdate asking for one back", ERawAfter::KEY_UPDATE_ASKED, 1},
      {"close_notify", ERawAfter::CLOSE, 10},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    CRawCamera oCamera(
        [&stCase](int, int, const std::string&) {
          return tagRawAnswer{rawAnswer(PICTURE), stCase.enAfter};
        },
        certStem("good"));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(fetch(oCamera.url("/snap"))) << "picture " << i + 1 << "\n" << m_oLog.dump();
      EXPECT_TRUE(m_oReader.pictures().back() == PICTURE);
    }
    EXPECT_EQ(oCamera.connections(), stCase.iConnections);
    EXPECT_EQ(oCamera.requests(), 10);
  }
}

// A Digest camera that calls every nonce stale would be asked again and
// again; three requests cover a first picture whose nonce went stale at once.
TEST_F(Framing, DigestCameraThatKeepsAskingGetsThreeRequests) {
  const std::string strChallenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", "
      "nonce=\"";
  CRawCamera oCamera([&strChallenge](int, int iRequest, const std::string& strRequest) {
    if (strRequest.rfind("GET /good ", 0) == 0) return tagRawAnswer{rawAnswer(PICTURE)};
    return tagRawAnswer{strChallenge + std::to_string(iRequest) +
                        "\", stale=true\r\nContent-Length: 0\r\n\r\n"};
  });
  const std::string strUrl = oCamera.url("/snap");
  EXPECT_FALSE(fetch(strUrl.substr(0, 7) + "admin:pw@" + strUrl.substr(7))) << m_oLog.dump();
  EXPECT_EQ(oCamera.requests(), 3);
  EXPECT_EQ(m_oLog.countText(fetcherText("failed to get one picture! The camera kept asking")),
            1u)
      << m_oLog.dump();
  const int iBefore = oCamera.requests();
  expectNextPictureRight(oCamera);
  EXPECT_EQ(oCamera.requests(), iBefore + 1);
}

// Over HTTP/2 a PING or a SETTINGS frame between answers is no byte of
// any answer either: libcurl's HTTP/2 layer reads it when it checks the
// kept connection, and ten pictures take one connection.
TEST_F(Framing, Http2FramesBetweenAnswersKeepTheConnection) {
  for (const char* pcAfter : {"ping", "settings"}) {
    SCOPED_TRACE(pcAfter);
    std::string strDir = "/tmp/zq-h2-camera-XXXXXX";
    ASSERT_NE(mkdtemp(&strDir[0]), nullptr);
    std::ofstream(strDir + "/picture", std::ios::binary) << PICTURE;
    zqtest::tagChildServer stCamera = zqtest::startPythonServer(
        {"/usr/bin/python3", "-u", ZQ_TEST_SUPPORT_DIR "/h2_camera.py", "--events",
         strDir + "/events", "--picture", strDir + "/picture", "--cert", certStem("good") + ".pem",
         "--key", certStem("good") + ".key", "--after", pcAfter});
    const std::string strUrl = "https://127.0.0.1:" + std::to_string(stCamera.iPort) + "/snap";
    m_oLog.clear();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(fetch(strUrl)) << "picture " << i + 1 << "\n" << m_oLog.dump();
      EXPECT_TRUE(m_oReader.pictures().back() == PICTURE);
    }
    EXPECT_EQ(m_oLog.countText("; HTTP 2;"), 10u) << m_oLog.dump();
    zqtest::stopChildServer(stCamera);
    std::ifstream oEvents(strDir + "/events");
    int iConnections = 0;
    for (std::string strLine; std::getline(oEvents, strLine);) iConnections += strLine.rfind("accept ", 0) == 0;
    EXPECT_EQ(iConnections, 1);
    std::error_code oIgnored;
    std::filesystem::remove_all(strDir, oIgnored);
  }
}

}  // namespace
