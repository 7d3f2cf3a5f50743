// Cameras that demand Basic or Digest authentication, through the module's
// exports against the camera stand-in: which scheme goes out, how many
// requests a picture takes, kept-alive connections and the User-Agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera_fixture.h"

namespace {

using pictest::makePicture;
using zqtest::CCameraServer;
using zqtest::tagCameraOptions;
using zqtest::tagCameraRequest;

const char* const PASSWORD = "Kq7-secret#pw";
// The URL form of PASSWORD: "#" is written %23 in a user part.
const char* const PASSWORD_IN_URL = "admin:Kq7-secret%23pw";

class Camera : public camtest::CameraTest {
 protected:
  // No log line holds the password, raw or as written in the URL.
  void expectNoSecretLogged() const {
    for (const tagZqLogRecord& stLine : m_oLog.records()) {
      EXPECT_EQ(stLine.strText.find("secret"), std::string::npos) << stLine.strText;
    }
  }
};

std::vector<std::string> schemes(const std::vector<tagCameraRequest>& vecRequests) {
  std::vector<std::string> vecSchemes;
  for (const tagCameraRequest& stRequest : vecRequests) vecSchemes.push_back(stRequest.strScheme);
  return vecSchemes;
}

// Right password: the first picture takes the camera's 401 and one request
// with the scheme it named; later pictures on the same handle go straight
// through (Basic: libcurl keeps the scheme it picked; Digest: it keeps the
// nonce and counts up nc). The cases run on one filter, so each camera
// follows another: what the handle learnt from the last one (Basic, before
// "both") must not reach the next.
TEST_F(Camera, RightPasswordGivesThePictureWithTheCamerasScheme) {
  struct tagCase {
    const char* pcAuth;
    const char* pcScheme;
  };
  for (const tagCase& stCase : {tagCase{"digest", "Digest"}, tagCase{"basic", "Basic"},
                                tagCase{"both", "Digest"}}) {
    SCOPED_TRACE(stCase.pcAuth);
    tagCameraOptions stOptions;
    stOptions.strAuth = stCase.pcAuth;
    stOptions.strPassword = PASSWORD;
    stOptions.strPicture = makePicture(150000, 3);
    CCameraServer oCamera(stOptions);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fetch(oCamera.url("/snap.jpg", PASSWORD_IN_URL))) << m_oLog.dump();
      EXPECT_TRUE(m_oReader.pictures().back() == stOptions.strPicture);
    }
    const std::vector<tagCameraRequest> vecRequests = oCamera.requests();
    const std::vector<std::string> vecWant = {"-", stCase.pcScheme, stCase.pcScheme,
                                              stCase.pcScheme};
    EXPECT_EQ(schemes(vecRequests), vecWant);
    ASSERT_EQ(vecRequests.size(), 4u);
    EXPECT_EQ(vecRequests[0].iStatus, 401);
    for (size_t i = 1; i < vecRequests.size(); ++i) EXPECT_EQ(vecRequests[i].iStatus, 200);
    // The camera never sees Basic when it offers Digest.
    EXPECT_EQ(oCamera.connections(), 1u);
  }
  expectNoSecretLogged();
}

TEST_F(Camera, WrongPasswordIsA401ThatNamesTheScheme) {
  struct tagCase {
    const char* pcAuth;
    const char* pcAsked;
  };
  for (const tagCase& stCase : {tagCase{"digest", "Digest"}, tagCase{"basic", "Basic"},
                                tagCase{"both", "Digest or Basic"}}) {
    SCOPED_TRACE(stCase.pcAuth);
    tagCameraOptions stOptions;
    stOptions.strAuth = stCase.pcAuth;
    stOptions.strPassword = "the-right-one";
    CCameraServer oCamera(stOptions);
    m_oLog.clear();
    EXPECT_FALSE(fetch(oCamera.url("/snap.jpg", PASSWORD_IN_URL)));
    EXPECT_EQ(m_oLog.countText(fetcherText("failed to get one picture! HTTP status:401")),
              1u)
        << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText(fetcherText(std::string("the camera asks for ") + stCase.pcAsked +
                                           " authentication.")),
              1u)
        << m_oLog.dump();
    // One try without, one with the credentials: libcurl does not retry a
    // password the camera refused.
    EXPECT_EQ(oCamera.requests().size(), 2u);
    expectNoSecretLogged();
  }
}

// Without credentials in the URL nothing is offered, and the 401 says what
// the camera wanted.
TEST_F(Camera, UrlWithoutCredentialsSendsNoAuthorization) {
  tagCameraOptions stOptions;
  stOptions.strAuth = "digest";
  stOptions.strPassword = PASSWORD;
  CCameraServer oCamera(stOptions);
  EXPECT_FALSE(fetch(oCamera.url("/snap.jpg")));
  EXPECT_EQ(schemes(oCamera.requests()), std::vector<std::string>{"-"});
  const std::string strAsks = fetcherText("the camera asks for Digest authentication.");
  EXPECT_EQ(m_oLog.countText(strAsks), 1u);
  // The same after a picture with the password: the handle knows the
  // camera's nonce, and still sends nothing for a URL without credentials.
  ASSERT_TRUE(fetch(oCamera.url("/snap.jpg", PASSWORD_IN_URL)));
  EXPECT_FALSE(fetch(oCamera.url("/snap.jpg")));
  EXPECT_EQ(schemes(oCamera.requests()),
            (std::vector<std::string>{"-", "-", "Digest", "-"}));
  EXPECT_EQ(m_oLog.countText(strAsks), 2u) << m_oLog.dump();

  tagCameraOptions stOpen;
  stOpen.strPicture = makePicture(5000, 4);
  CCameraServer oOpen(stOpen);
  ASSERT_TRUE(fetch(oOpen.url("/snap.jpg", PASSWORD_IN_URL)));
  // A camera that asks for nothing never gets the password.
  EXPECT_EQ(schemes(oOpen.requests()), std::vector<std::string>{"-"});
}

// A user name or password that decodes to a control byte would reach the
// request's Authorization header (libcurl decodes it into Digest's
// username="..."), where CR LF starts a header line of the URL's choosing.
// No request goes out; the line names the URL masked.
TEST_F(Camera, ControlBytesInCredentialsSendNoRequest) {
  tagCameraOptions stOptions;
  stOptions.strAuth = "digest";
  stOptions.strPassword = "pw";
  stOptions.strPicture = makePicture(5000, 5);
  CCameraServer oCamera(stOptions);
  struct tagCase {
    const char* pcUserInfo;
    const char* pcShownUserInfo;
  };
  const tagCase astCases[] = {{"u%0d%0aX-Injected%3a%201:pw", "u%0d%0aX-Injected%3a%201:***"},
                              {"u:p%0Aw", "u:***"},
                              {"u%7F:pw", "u%7F:***"},
                              {"u%00:pw", "u%00:***"},
                              {"%09@", "***"}};
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcUserInfo);
    m_oLog.clear();
    std::string strUserInfo = stCase.pcUserInfo;
    if (!strUserInfo.empty() && strUserInfo.back() == '@') strUserInfo.pop_back();
    EXPECT_FALSE(fetch(oCamera.url("/a.jpg", strUserInfo)));
    const std::string strShown = "http://" + std::string(stCase.pcShownUserInfo) +
                                 "@127.0.0.1:" + std::to_string(oCamera.port()) + "/a.jpg";
    EXPECT_EQ(m_oLog.countText(fetcherText(
                  "failed to get one picture! The URL's user name or password holds a control "
                  "byte; no request sent for " + strShown)),
              1u)
        << m_oLog.dump();
    // The one line a host counts failed fetches by, with libcurl's code
    // for a URL it cannot use.
    EXPECT_EQ(m_oLog.countText("failed to get one picture! Errcode:3"), 1u) << m_oLog.dump();
    EXPECT_EQ(oCamera.requests().size(), 0u);
    EXPECT_EQ(oCamera.connections(), 0u);
  }
  // Printable escapes are credentials like any other.
  ASSERT_TRUE(fetch(oCamera.url("/a.jpg", "ad%6Din:p%77"))) << m_oLog.dump();
  EXPECT_EQ(oCamera.requests().size(), 2u);
}

// The camera declares its nonce stale after every second picture; libcurl
// answers the stale 401 with the new nonce, and every picture arrives.
TEST_F(Camera, StaleDigestNonceStillGivesEveryPicture) {
  tagCameraOptions stOptions;
  stOptions.strAuth = "digest";
  stOptions.strPassword = PASSWORD;
  stOptions.iStaleAfter = 2;
  stOptions.strPicture = makePicture(40000, 5);
  CCameraServer oCamera(stOptions);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fetch(oCamera.url("/snap.jpg", PASSWORD_IN_URL))) << i << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == stOptions.strPicture);
  }
  size_t uStale = 0;
  for (const tagCameraRequest& stRequest : oCamera.requests()) {
    uStale += stRequest.strScheme == "Digest" && stRequest.iStatus == 401;
  }
  EXPECT_GE(uStale, 2u);  // pictures 3 and 5 met a stale nonce
  expectNoSecretLogged();
}

// Five pictures over one connection; a camera that closes the connection
// after each answer is reconnected to, and every picture still arrives.
TEST_F(Camera, PicturesShareOneConnectionAndSurviveItsClose) {
  struct tagCase {
    int iCloseAfter;
    size_t uConnections;
  };
  for (const tagCase& stCase : {tagCase{0, 1}, tagCase{1, 5}, tagCase{2, 3}}) {
    SCOPED_TRACE(stCase.iCloseAfter);
    tagCameraOptions stOptions;
    stOptions.iCloseAfter = stCase.iCloseAfter;
    stOptions.strPicture = makePicture(60000, 6);
    CCameraServer oCamera(stOptions);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(fetch(oCamera.url("/snap.jpg"))) << i << m_oLog.dump();
      EXPECT_TRUE(m_oReader.pictures().back() == stOptions.strPicture);
    }
    EXPECT_EQ(oCamera.requests().size(), 5u);
    EXPECT_EQ(oCamera.connections(), stCase.uConnections);
  }
}

TEST_F(Camera, EveryRequestNamesTheModuleAndItsVersion) {
  tagCameraOptions stOptions;
  stOptions.strAuth = "digest";
  stOptions.strPassword = PASSWORD;
  CCameraServer oCamera(stOptions);
  ASSERT_TRUE(fetch(oCamera.url("/snap.jpg", PASSWORD_IN_URL)));
  // The same camera with a wrong password: libcurl answers with Digest at
  // once (it knows the nonce), and the camera refuses it.
  EXPECT_FALSE(fetch(oCamera.url("/snap.jpg", "admin:wrong")));
  ASSERT_EQ(oCamera.requests().size(), 3u);
  for (const tagCameraRequest& stRequest : oCamera.requests()) {
    EXPECT_EQ(stRequest.strUserAgent, "zq-image-source/" ZQ_VERSION);
  }
}

}  // namespace
