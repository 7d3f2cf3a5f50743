// URLs as log lines show them (url_mask_rules.h): no password, no parameter
// value but plain ones of a few harmless names, and nothing at all of text
// that can be read two ways or that libcurl rejects; and the parts of a URL
// that the fetcher and the trust file take from its one reading.
#include <gtest/gtest.h>

#include <string>

#include <curl/curl.h>

#include "text/url_reading.h"

namespace {

struct tagCase {
  const char* pcUrl;
  const char* pcShown;
};

void expectShown(const tagCase* pstCases, size_t uCount) {
  for (size_t i = 0; i < uCount; ++i) {
    const CUrlReading oShown(pstCases[i].pcUrl);
    EXPECT_STREQ(oShown.getText(), pstCases[i].pcShown) << pstCases[i].pcUrl;
    EXPECT_EQ(oShown.isShown(), std::string(pstCases[i].pcShown) != URL_NOT_SHOWN)
        << pstCases[i].pcUrl;
    // Masking the masked text changes nothing.
    EXPECT_STREQ(CUrlReading(oShown.getText()).getText(), oShown.getText()) << pstCases[i].pcUrl;
  }
}

TEST(UrlMasking, HostPathAndNamesStayValuesGo) {
  const tagCase astCases[] = {
      {"http://cam.local/snap.jpg", "http://cam.local/snap.jpg"},
      {"http://cam.local:8080/snap.jpg?size=640&quality=9",
       "http://cam.local:8080/snap.jpg?size=640&quality=9"},
      {"http://cam.local/a?user=admin&pwd=pw2", "http://cam.local/a?user=***&pwd=***"},
      {"http://cam.local/a?PassWord=x&passwd=y&PASS=z",
       "http://cam.local/a?PassWord=***&passwd=***&PASS=***"},
      {"http://cam.local/a?token=t&api_key=k&auth=a&sig=s",
       "http://cam.local/a?token=***&api_key=***&auth=***&sig=***"},
      // Names nobody foresaw as secret: hidden all the same.
      {"http://cam.local/a?loginuse=admin&loginpas=1234&u=a&p=b&code=7",
       "http://cam.local/a?loginuse=***&loginpas=***&u=***&p=***&code=***"},
      // The whole value goes, also what follows a ";".
      {"http://cam.local/a?pwd=Tr0ub4dor;horse;battery", "http://cam.local/a?pwd=***;***;***"},
      {"http://cam.local/a?x=1;secret=s", "http://cam.local/a?x=***;secret=***"},
      {"http://cam.local/a?p%77d=enc&ch%61nnel=2", "http://cam.local/a?p%77d=***&ch%61nnel=2"},
      {"http://cam.local/a?CHANNEL=1&subtype=0&cmd=snapPicture2",
       "http://cam.local/a?CHANNEL=1&subtype=0&cmd=snapPicture2"},
      // A bare item may itself be a token.
      {"http://cam.local/a?8f14e45fceea167a&channel", "http://cam.local/a?***&channel"},
      {"http://cam.local/a?pwd=&x", "http://cam.local/a?***&***"},
      {"http://cam.local/a?channel=1(/?api_key=k&size=640x480&cam=a@b",
       URL_NOT_SHOWN},
      {"http://cam.local/a?channel=1(/?api_key=k&size=640x480",
       "http://cam.local/a?channel=***&size=640x480"},
      // Text before "=" that is no name may be the rest of a value.
      {"http://cam.local/a;pwd=ab;cd?q=1&size=2", "http://cam.local/a;pwd=***;***?q=***&size=2"},
      {"http://cam.local/a?pwd=ab;cd?q=1&a/b=2", "http://cam.local/a?pwd=***;***&***"},
      // The fragment goes whole: it holds the rest of a value with a "#".
      {"http://cam.local/a#token=frag", "http://cam.local/a#***"},
      {"http://cam.local/a#s3cr3t", "http://cam.local/a#***"},
      {"http://cam.local/a?pwd=ab#cd=ef&size=1", "http://cam.local/a?pwd=***#***"},
      // Path parameters.
      {"http://cam.local/cgi/snap.cgi;user=admin;pwd=123/x;channel=1",
       "http://cam.local/cgi/snap.cgi;user=***;pwd=***/x;channel=1"},
      {"http://cam.local/a;jsessionid=ABC?size=1", "http://cam.local/a;jsessionid=***?size=1"},
      // A segment of name=value items is masked as a query is, written or
      // escaped, with the delimiters as written.
      {"http://cam/pic/user=admin&password=SECRET&channel=1",
       "http://cam/pic/user=***&password=***&channel=1"},
      {"http://cam/pic/user%3Dadmin%26pwd%3DSECRET", "http://cam/pic/user%3D***%26pwd%3D***"},
      {"http://cam/pic/user%3dadmin%26pwd%3dSECRET/snap.jpg?size=2",
       "http://cam/pic/user%3d***%26pwd%3d***/snap.jpg?size=2"},
      {"http://cam/pwd=SECRET/snap.jpg", "http://cam/pwd=***/snap.jpg"},
      {"http://cam/token=SECRET;channel=1/x", "http://cam/token=***;channel=1/x"},
      {"http://cam/channel=2;pwd=SECRET", "http://cam/channel=2;pwd=***"},
      {"http://cam/SECRET&channel=1&x=", "http://cam/***&channel=1&***"},
      // Without "=" a segment is a name as it stands.
      {"http://cam/a&b/snap.jpg", "http://cam/a&b/snap.jpg"},
      {"", ""},
  };
  expectShown(astCases, sizeof(astCases) / sizeof(astCases[0]));
}

TEST(UrlMasking, UserNameOnlyBesideAPassword) {
  const tagCase astCases[] = {
      {"http://admin:pw1@cam.local/snap.jpg", "http://admin:***@cam.local/snap.jpg"},
      {"http://u:p@cam.local/a?pwd=q&size=1", "http://u:***@cam.local/a?pwd=***&size=1"},
      {"http://admin:@cam.local/a", "http://***@cam.local/a"},
      {"http://:pw@cam.local/a", "http://:***@cam.local/a"},
      // Alone, the user part may be a key.
      {"https://admin@cam.local/a", "https://***@cam.local/a"},
      {"https://8f14e45fceea167a@cam.local/a", "https://***@cam.local/a"},
      {"http://@cam.local/a", "http://***@cam.local/a"},
      // A password with ":" in it is still one password.
      {"http://admin:a:b:c@cam.local/", "http://admin:***@cam.local/"},
      {"http://admin:p%40ss%23w@cam.local/", "http://admin:***@cam.local/"},
      // Login options of other schemes go too.
      {"imap://u;AUTH=x:pw@h/", "imap://u;***:***@h/"},
      // No scheme: read as http, as the transfer does.
      {"admin:pw3@cam.local/snap.jpg", "http://admin:***@cam.local/snap.jpg"},
      {"cam.local/snap.jpg", "http://cam.local/snap.jpg"},
      {"http://[fe80::1%25eth0]:8080/a", "http://[fe80::1%25eth0]:8080/a"},
  };
  expectShown(astCases, sizeof(astCases) / sizeof(astCases[0]));
}

// Text that a person reads otherwise than libcurl does, or that libcurl
// cannot read, is not shown: there is no safe part of it to show.
TEST(UrlMasking, AmbiguousOrBrokenTextIsNotShown) {
  const tagCase astCases[] = {
      // libcurl: host admin, port 1234, fragment "5678@camera/snap.jpg".
      {"http://admin:1234#5678@camera/snap.jpg", URL_NOT_SHOWN},
      // libcurl: host admin, port 1234, query "5678@camera/...".
      {"http://admin:1234?5678@camera/snap.jpg", URL_NOT_SHOWN},
      // libcurl: host admin, port 12, path "/34@camera/...".
      {"http://admin:12/34@camera/snap.jpg", URL_NOT_SHOWN},
      {"http://admin:p@ss@camera/x", URL_NOT_SHOWN},
      {"http://camera/a?mail=me@example.org", URL_NOT_SHOWN},
      {"http://admin:pw9@[::1/x", URL_NOT_SHOWN},
      {"http://ex ample.com/?pwd=pw9", URL_NOT_SHOWN},
      {"http://:pw9@/", URL_NOT_SHOWN},
      {"http://admin:pw9\n@camera/", URL_NOT_SHOWN},
      // libcurl: user "Streaming;auth=", host "s3cr3t".
      {"cam:/Streaming;auth=@s3cr3t/snap.jpg", URL_NOT_SHOWN},
      // libcurl: scheme cam-01.example.org, user ";token=", host "ZQX";
      // a person reads a path parameter token.
      {"cam-01.example.org://;token=:f@ZQX", URL_NOT_SHOWN},
      {"http://cam.local:80/;pwd=x%40y:z@h/", URL_NOT_SHOWN},
      {"http:///camera/snap.jpg", URL_NOT_SHOWN},
      {URL_NOT_SHOWN, URL_NOT_SHOWN},
  };
  expectShown(astCases, sizeof(astCases) / sizeof(astCases[0]));
}

TEST(UrlMasking, LongUrlKeepsItsAuthorityAndFits) {
  struct tagLong {
    std::string strUrl;
    std::string strShown;
  };
  const tagLong astCases[] = {
      {"http://u:topsecret@cam.local/" + std::string(3000, 'a') + "?pwd=x",
       "http://u:***@cam.local/..."},
      {"http://cam.local/a?" + std::string(2000, 'q') + "=1", "http://cam.local/..."},
      {"http://" + std::string(1100, 'h') + "/a", URL_NOT_SHOWN},
  };
  for (const tagLong& stCase : astCases) {
    const std::string strShown = CUrlReading(stCase.strUrl).getText();
    EXPECT_EQ(strShown, stCase.strShown);
    EXPECT_LT(strShown.size(), URL_TEXT_SIZE);
    EXPECT_EQ(CUrlReading(strShown).getText(), strShown);
  }
}

TEST(UrlMasking, OnlyRenderingNamesAreHarmless) {
  for (const char* pcName : {"channel", "Channel", "subtype", "resolution", "width", "height",
                             "quality", "cmd"}) {
    EXPECT_TRUE(isHarmlessParameterName(pcName)) << pcName;
  }
  for (const char* pcName : {"pwd", "password", "Passwd", "pass", "TOKEN", "access_token", "key",
                             "apikey", "auth", "Authorization", "sig", "signature", "secret",
                             "user", "id", "sid", "channel_key", ""}) {
    EXPECT_FALSE(isHarmlessParameterName(pcName)) << pcName;
  }
}

// Shapes that once showed a secret, and the rules that now hide it.
TEST(UrlMasking, SecretsInEveryShapeAreHidden) {
  const tagCase astCases[] = {
      // A user part is shown only beside a password that is not empty.
      {"http://sk_live_QZJ1:@camera/snap.jpg", "http://***@camera/snap.jpg"},
      {"http://sk_live_QZJ1@camera/snap.jpg", "http://***@camera/snap.jpg"},
      {"http://:@camera/snap.jpg", "http://***@camera/snap.jpg"},
      {"http://admin:QZJ2@camera/snap.jpg", "http://admin:***@camera/snap.jpg"},
      // A harmless name's value is shown only as a plain word or number.
      {"http://camera/a?cmd=login:admin:QZJ4", "http://camera/a?cmd=***"},
      {"http://camera/a?channel=a:QZJ1", "http://camera/a?channel=***"},
      {"http://camera/a?size=640,QZJ1&res=QZJ+2", "http://camera/a?size=***&res=***"},
      {"http://camera/a?channel=1&res=640x480&cmd=snapPicture2&fps=12.5",
       "http://camera/a?channel=1&res=640x480&cmd=snapPicture2&fps=12.5"},
      // A name without a value is masked unless it is harmless.
      {"http://camera/a?QZJ1=", "http://camera/a?***"},
      {"http://camera/a?QZJ1=&channel=&size", "http://camera/a?***&channel=&size"},
      {"http://camera/a;QZJ1=/b.jpg", "http://camera/a;***/b.jpg"},
      // Escaped delimiters are read as the camera reads them.
      {"http://camera/a%3Bpwd=QZJ1", "http://camera/a%3Bpwd=***"},
      {"http://camera/a%3bpwd=QZJ1/b", "http://camera/a%3bpwd=***/b"},
      {"http://camera/a%3Fpwd=QZJ1%26channel=2", "http://camera/a%3Fpwd=***%26channel=2"},
      {"http://camera/a?channel=1%26pwd=QZJ1", "http://camera/a?channel=1%26pwd=***"},
      {"http://camera/a?channel%3D1%3Bpwd%3DQZJ1", "http://camera/a?channel%3D1%3Bpwd%3D***"},
      {"http://camera/a?pwd%3dQZJ1", "http://camera/a?pwd%3d***"},
  };
  expectShown(astCases, sizeof(astCases) / sizeof(astCases[0]));
}

// What the fetcher and the trust file take from a reading: the camera, the
// port with the scheme's default, and what the credentials hold.
TEST(UrlReading, PartsAsTheTransferReadsThem) {
  struct tagParts {
    const char* pcUrl;
    bool bRead;
    const char* pcScheme;
    const char* pcHost;
    uint32_t ulPort;
    bool bCredentials;
    bool bControl;
  };
  const tagParts astCases[] = {
      {"http://cam.local/snap.jpg", true, "http", "cam.local", 80, false, false},
      {"HTTPS://admin:pw@Cam.Local/a", true, "https", "Cam.Local", 443, true, false},
      {"cam.local:8080/a", true, "http", "cam.local", 8080, false, false},
      {"http://[fe80::1%25eth0]:81/", true, "http", "[fe80::1]", 81, false, false},
      {"http://key@10.0.0.7/", true, "http", "10.0.0.7", 80, true, false},
      {"http://u%0d%0aX-Injected%3a%201:pw@127.0.0.1:9/a.jpg", true, "http", "127.0.0.1", 9, true,
       true},
      {"http://u:p%0Aw@cam/", true, "http", "cam", 80, true, true},
      {"http://u:p%7f@cam/", true, "http", "cam", 80, true, true},
      {"http://u%09:pw@cam/", true, "http", "cam", 80, true, true},
      {"http://u%20x:p%C3%A9@cam/", true, "http", "cam", 80, true, false},
      {"http://cam/a?x=%0d%0a", true, "http", "cam", 80, false, false},
      {"http://ex ample/", false, "", "", 0, false, false},
      {"", false, "", "", 0, false, false},
  };
  for (const tagParts& stCase : astCases) {
    const CUrlReading oUrl(stCase.pcUrl);
    EXPECT_EQ(oUrl.url(), stCase.pcUrl);
    EXPECT_EQ(oUrl.isRead(), stCase.bRead) << stCase.pcUrl;
    EXPECT_EQ(oUrl.scheme(), stCase.pcScheme) << stCase.pcUrl;
    EXPECT_EQ(oUrl.host(), stCase.pcHost) << stCase.pcUrl;
    EXPECT_EQ(oUrl.port(), stCase.ulPort) << stCase.pcUrl;
    EXPECT_EQ(oUrl.hasCredentials(), stCase.bCredentials) << stCase.pcUrl;
    EXPECT_EQ(oUrl.hasControlInCredentials(), stCase.bControl) << stCase.pcUrl;
  }
  // One camera whatever the login, path or case of the text; another for
  // another scheme, port or zone.
  const CUrlReading oCamera("http://cam.local/a.jpg");
  for (const char* pcSame : {"http://u:p@cam.local:80/b?x=1", "cam.local/c"}) {
    EXPECT_EQ(CUrlReading(pcSame).camera(), oCamera.camera()) << pcSame;
  }
  for (const char* pcOther : {"https://cam.local/a.jpg", "http://cam.local:8080/a.jpg",
                              "http://cam.local2/a.jpg"}) {
    EXPECT_NE(CUrlReading(pcOther).camera(), oCamera.camera()) << pcOther;
  }
  EXPECT_NE(CUrlReading("http://[fe80::1%25eth0]/").camera(),
            CUrlReading("http://[fe80::1%25eth1]/").camera());
  EXPECT_TRUE(oCamera.holds("http://cam.local/a.jpg"));
  EXPECT_FALSE(oCamera.holds("http://cam.local/a.jpg "));
}

}  // namespace
