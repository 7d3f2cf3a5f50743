// URLs as log lines show them: no password, no parameter value but those of
// a few harmless names, and nothing at all of text that can be read two
// ways or that libcurl rejects.
#include <gtest/gtest.h>

#include <string>

#include <curl/curl.h>

#include "loggable_url.h"
#include "plain_url.h"

namespace {

struct tagCase {
  const char* pcUrl;
  const char* pcShown;
};

void expectShown(const tagCase* pstCases, size_t uCount) {
  for (size_t i = 0; i < uCount; ++i) {
    const CLoggableUrl oShown(pstCases[i].pcUrl);
    EXPECT_STREQ(oShown.getText(), pstCases[i].pcShown) << pstCases[i].pcUrl;
    EXPECT_EQ(oShown.isShown(), std::string(pstCases[i].pcShown) != URL_NOT_SHOWN)
        << pstCases[i].pcUrl;
    // Masking the masked text changes nothing.
    EXPECT_STREQ(CLoggableUrl(oShown.getText()).getText(), oShown.getText()) << pstCases[i].pcUrl;
  }
}

TEST(LoggableUrl, HostPathAndNamesStayValuesGo) {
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
      {"http://cam.local/a?pwd=&x", "http://cam.local/a?pwd=&***"},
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
      {"", ""},
  };
  expectShown(astCases, sizeof(astCases) / sizeof(astCases[0]));
}

TEST(LoggableUrl, UserNameOnlyBesideAPassword) {
  const tagCase astCases[] = {
      {"http://admin:pw1@cam.local/snap.jpg", "http://admin:***@cam.local/snap.jpg"},
      {"http://u:p@cam.local/a?pwd=q&size=1", "http://u:***@cam.local/a?pwd=***&size=1"},
      {"http://admin:@cam.local/a", "http://admin:***@cam.local/a"},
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
TEST(LoggableUrl, AmbiguousOrBrokenTextIsNotShown) {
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

TEST(LoggableUrl, LongUrlKeepsItsAuthorityAndFits) {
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
    const std::string strShown = CLoggableUrl(stCase.strUrl).getText();
    EXPECT_EQ(strShown, stCase.strShown);
    EXPECT_LT(strShown.size(), CLoggableUrl::TEXT_SIZE);
    EXPECT_EQ(CLoggableUrl(strShown).getText(), strShown);
  }
}

TEST(LoggableUrl, OnlyRenderingNamesAreHarmless) {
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

// The camera a URL names as the fetcher compares cameras, read by libcurl.
std::string originByLibcurl(const std::string& strUrl) {
  CURLU* pUrl = curl_url();
  std::string strOrigin;
  if (curl_url_set(pUrl, CURLUPART_URL, strUrl.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart enPart : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_ZONEID, CURLUPART_PORT}) {
      char* pcText = nullptr;
      if (curl_url_get(pUrl, enPart, &pcText, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        strOrigin += pcText;
        curl_free(pcText);
      }
      strOrigin += '|';
    }
  }
  curl_url_cleanup(pUrl);
  return strOrigin;
}

// Plain URLs are read without libcurl (plain_url.h): every combination of
// parts near the edges of what counts as plain gives the text that
// libcurl's reading gives, whichever reading takes it.
TEST(LoggableUrl, PlainReadingAgreesWithLibcurl) {
  const char* const apcSchemes[] = {"http://", "https://", "HTTP://"};
  const char* const apcLogins[] = {"", "u@", "admin:secret@", "***@", "u:***@", "a!$'()*+,:p&-._~@",
                                   ":p@", "u:@", "u;o:p@", "u=x@"};
  const char* const apcHosts[] = {"cam", "cam-01.example.org", "10.0.0.7", "256.1.1.1", "127.1",
                                  "01.2.3.4", "0x7f.0.0.1", "x.1a", "cam.", "Cam", "a..b"};
  const char* const apcPorts[] = {"", ":80", ":443", ":65535", ":65536", ":0", ":08", ":"};
  const char* const apcPaths[] = {"", "/", "/a/./b", "/.hidden", "/a..b", "//x", "/a;b=c;channel=1",
                                  "/a/..", "/cgi-bin/snapshot.cgi", "/%41"};
  const char* const apcQueries[] = {"", "?", "?channel=1&user=admin&password=secret",
                                    "?channel=1(2", "?&&;", "?a=b=c&=x&ch+annel=1", "?q=/x?y",
                                    "?Channel=2&RES=640x480", "#f", "?a=1#f"};
  size_t uCompared = 0;
  size_t uPlain = 0;
  for (const char* pcScheme : apcSchemes) {
    for (const char* pcLogin : apcLogins) {
      for (const char* pcHost : apcHosts) {
        for (const char* pcPort : apcPorts) {
          for (const char* pcPath : apcPaths) {
            for (const char* pcQuery : apcQueries) {
              const std::string strUrl =
                  std::string(pcScheme) + pcLogin + pcHost + pcPort + pcPath + pcQuery;
              ASSERT_EQ(CLoggableUrl(strUrl).getText(), maskUrlAsLibcurlReadsIt(strUrl)) << strUrl;
              std::string strOrigin;
              if (plainUrlOrigin(strUrl, &strOrigin)) {
                ASSERT_EQ(strOrigin, originByLibcurl(strUrl)) << strUrl;
                ++uPlain;
              }
              ++uCompared;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(uCompared, 3u * 10 * 11 * 8 * 10 * 10);
  EXPECT_GT(uPlain, uCompared / 50);  // the plain reading was tried
  // Plain text too long for a line keeps its authority.
  const std::string strLong = "http://u:p@cam/" + std::string(1100, 'a') + "?x=1";
  EXPECT_STREQ(CLoggableUrl(strLong).getText(), "http://u:***@cam/...");
  EXPECT_EQ(maskUrlAsLibcurlReadsIt(strLong), "http://u:***@cam/...");
}

// The kept text follows the URL: the same URL gives the same text, a new
// one its own, one too long to keep its own each time.
TEST(LoggableUrl, RememberedTextFollowsTheUrl) {
  CRememberedUrlText oKept;
  const std::string astrUrls[] = {
      "http://admin:1234@cam.local/snap.jpg?channel=1&pwd=2",
      "http://admin:1234@cam.local/snap.jpg?channel=1&pwd=2",
      "http://cam.local/other.jpg",
      "http://a@b@cam/",
      "http://cam.local/" + std::string(CRememberedUrlText::URL_KEPT, 'x') + "?token=t",
      "http://cam.local/" + std::string(CRememberedUrlText::URL_KEPT, 'x') + "?token=t",
      "",
      "http://admin:1234@cam.local/snap.jpg?channel=1&pwd=2",
  };
  for (const std::string& strUrl : astrUrls) {
    const CRememberedUrlText::CText oText(oKept, strUrl);
    EXPECT_STREQ(oText.getText(), CLoggableUrl(strUrl).getText()) << strUrl;
    // A second user at the same time masks for itself.
    const CRememberedUrlText::CText oAtTheSameTime(oKept, "http://cam/?pwd=x");
    EXPECT_STREQ(oAtTheSameTime.getText(), "http://cam/?pwd=***");
    EXPECT_STREQ(oText.getText(), CLoggableUrl(strUrl).getText()) << strUrl;
  }
}

}  // namespace
