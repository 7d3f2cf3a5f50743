// URLs as log lines show them: passwords and secret-looking parameter
// values masked, unparseable text never shown.
#include <gtest/gtest.h>

#include <string>

#include "loggable_url.h"

namespace {

TEST(LoggableUrl, MasksSecretsAndNothingElse) {
  struct tagCase {
    const char* pcUrl;
    const char* pcShown;
  };
  const tagCase astCases[] = {
      {"http://cam.local/snap.jpg", "http://cam.local/snap.jpg"},
      {"http://cam.local:8080/snap.jpg?size=640&q=9", "http://cam.local:8080/snap.jpg?size=640&q=9"},
      {"http://admin:pw1@cam.local/snap.jpg", "http://admin:***@cam.local/snap.jpg"},
      {"https://admin@cam.local/a", "https://admin@cam.local/a"},
      {"http://cam.local/a?user=admin&pwd=pw2", "http://cam.local/a?user=admin&pwd=***"},
      {"http://cam.local/a?PassWord=x&passwd=y&PASS=z", "http://cam.local/a?PassWord=***&passwd=***&PASS=***"},
      {"http://cam.local/a?token=t&api_key=k&auth=a&sig=s", "http://cam.local/a?token=***&api_key=***&auth=***&sig=***"},
      {"http://cam.local/a?x=1;secret=s", "http://cam.local/a?x=1;secret=***"},
      {"http://cam.local/a?p%77d=enc", "http://cam.local/a?p%77d=***"},
      {"http://cam.local/a#token=frag", "http://cam.local/a#token=***"},
      {"http://u:p@cam.local/a?pwd=q&keep=1", "http://u:***@cam.local/a?pwd=***&keep=1"},
      {"", ""},
  };
  for (const tagCase& stCase : astCases) {
    EXPECT_STREQ(CLoggableUrl(stCase.pcUrl).getText(), stCase.pcShown) << stCase.pcUrl;
  }
}

// Text libcurl cannot parse is replaced as a whole: it may hold a secret
// anywhere.
TEST(LoggableUrl, UnparseableTextIsNeverShown) {
  for (const char* pcUrl : {"http://admin:pw9@[::1/x", "http://ex ample.com/?pwd=pw9", "http://:pw9@/"}) {
    const std::string strShown = CLoggableUrl(pcUrl).getText();
    EXPECT_EQ(strShown.find("pw9"), std::string::npos) << pcUrl << " -> " << strShown;
    EXPECT_NE(strShown, pcUrl);
    EXPECT_FALSE(strShown.empty());
  }
}

TEST(LoggableUrl, LongUrlIsCutAfterMasking) {
  const std::string strUrl = "http://u:topsecret@cam.local/" + std::string(3000, 'a') + "?pwd=x";
  const std::string strShown = CLoggableUrl(strUrl).getText();
  EXPECT_LT(strShown.size(), 1024u);
  EXPECT_EQ(strShown.find("topsecret"), std::string::npos);
  EXPECT_EQ(strShown.compare(0, 21, "http://u:***@cam.loca"), 0) << strShown;
  EXPECT_EQ(strShown.substr(strShown.size() - 3), "...");
}

TEST(LoggableUrl, SecretParameterNames) {
  for (const char* pcName : {"pwd", "password", "Passwd", "pass", "TOKEN", "access_token", "key",
                             "apikey", "auth", "Authorization", "sig", "signature", "secret"}) {
    EXPECT_TRUE(isSecretParameterName(pcName)) << pcName;
  }
  for (const char* pcName : {"user", "size", "channel", "q", "id", ""}) {
    EXPECT_FALSE(isSecretParameterName(pcName)) << pcName;
  }
}

}  // namespace
