// The fetcher's report line, one per fetch, read field by field from what
// the module logged against real HTTP and HTTPS servers on 127.0.0.1: a new
// or kept connection, status, bytes, content type, the TLS fields and the
// authentication offered and used.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "raw_camera.h"
#include "tls_camera_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::makePicture;
using zqtest::CCameraServer;
using zqtest::tagCameraOptions;

// The agreed format, which zq-host's check parses.
const char* const REPORT_FORMAT =
    "[%s] %s fetch report: lookup %.3f ms, connect %.3f ms, tls %.3f ms, first byte %.3f ms, "
    "total %.3f ms; connection %s; HTTP %s; status %ld; bytes %lu; auth offered \"%s\", used "
    "\"%s\"; content-type \"%s\"; tls \"%s\"; subject \"%s\"; issuer \"%s\"; expires \"%s\"; "
    "retry %s; stream %s";

struct tagReport {
  double adTimes[5];  // lookup, connect, tls, first byte, total (the whole fetch)
  std::string strConnection, strHttp;
  long lStatus;
  unsigned long ulBytes;
  std::string strOffered, strUsed, strContentType, strTls, strSubject, strIssuer, strExpires;
  std::string strRetry;
  std::string strStream;
};

// Reads a report line's text; fails the test when it does not parse.
tagReport parseReport(const std::string& strText) {
  static const std::regex s_oLine(
      R"re(\[CHttpConnectionSvr::getPicture\] \[PortID: \d+\] fetch report: lookup ([0-9.]+) ms, )re"
      R"re(connect ([0-9.]+) ms, tls ([0-9.]+) ms, first byte ([0-9.]+) ms, total ([0-9.]+) ms; )re"
      R"re(connection (new|kept|none); HTTP (1\.0|1\.1|2|3|-); status (\d+); bytes (\d+); )re"
      R"re(auth offered "([^"]*)", used "([^"]*)"; content-type "([^"]*)"; tls "([^"]*)"; )re"
      R"re(subject "([^"]*)"; issuer "([^"]*)"; expires "([^"]*)"; retry (no|yes); stream (no|first part|refused))re");
  std::smatch oMatch;
  tagReport stReport{};
  if (!std::regex_match(strText, oMatch, s_oLine)) {
    ADD_FAILURE() << "not a report line: " << strText;
    return stReport;
  }
  for (int i = 0; i < 5; ++i) stReport.adTimes[i] = std::stod(oMatch[1 + i]);
  stReport.strConnection = oMatch[6];
  stReport.strHttp = oMatch[7];
  stReport.lStatus = std::stol(oMatch[8]);
  stReport.ulBytes = std::stoul(oMatch[9]);
  stReport.strOffered = oMatch[10];
  stReport.strUsed = oMatch[11];
  stReport.strContentType = oMatch[12];
  stReport.strTls = oMatch[13];
  stReport.strSubject = oMatch[14];
  stReport.strIssuer = oMatch[15];
  stReport.strExpires = oMatch[16];
  stReport.strRetry = oMatch[17];
  stReport.strStream = oMatch[18];
  return stReport;
}

class Report : public camtest::TlsCameraTest {
 protected:
  // Fetches strUrl and returns the fetch's one report line, which comes
  // before every other line of the fetch and has the fixed fields.
  tagReport fetchReport(const std::string& strUrl, bool bPicture) {
    m_oLog.clear();
    EXPECT_EQ(fetch(strUrl), bPicture) << m_oLog.dump();
    const std::vector<tagZqLogRecord> vecAll = m_oLog.records();
    const std::vector<tagZqLogRecord> vecReports = m_oLog.withFormat(REPORT_FORMAT);
    if (vecReports.size() != 1) {
      ADD_FAILURE() << "expected one report line:\n" << m_oLog.dump();
      return tagReport{};
    }
    const tagZqLogRecord& stLine = vecReports[0];
    EXPECT_EQ(stLine.enLevel, LOG_LEVEL_DEBUG);
    EXPECT_EQ(stLine.ulErrorCode, static_cast<uint32_t>(SRC_OK));
    EXPECT_EQ(stLine.ulModuleID, IMAGE_SOURCE_MODULE_ID);
    EXPECT_EQ(stLine.strFileName, "http_connection_svr");
    EXPECT_EQ(stLine.strText.rfind(fetcherText("fetch report: "), 0), 0u) << stLine.strText;
    // No fetcher line of this fetch before it.
    for (const tagZqLogRecord& stOther : vecAll) {
      if (stOther.strFormat == REPORT_FORMAT) break;
      EXPECT_EQ(stOther.strText.find("CHttpConnectionSvr::getPicture"), std::string::npos)
          << stOther.strText;
    }
    const tagReport stReport = parseReport(stLine.strText);
    // Cumulative times, as libcurl gives them; the total is the whole
    // fetch's, so never below the last transfer's own.
    for (int i = 0; i < 4; ++i) {
      EXPECT_LE(stReport.adTimes[i], stReport.adTimes[4]) << i << ": " << stLine.strText;
    }
    // libcurl stamps a loopback connection's lookup and connect within a
    // fraction of a millisecond of each other, and not always in that
    // order (seen under ASan: lookup 0.314 ms, connect 0.285 ms).
    constexpr double STAMP_SLACK_MS = 1.0;
    if (stReport.adTimes[1] > 0.0) {
      EXPECT_LE(stReport.adTimes[0], stReport.adTimes[1] + STAMP_SLACK_MS) << stLine.strText;
    }
    return stReport;
  }
};

TEST_F(Report, HttpPicturesOnANewThenAKeptConnection) {
  const std::string strPicture = makePicture(70000, 4);
  server().setPicture("r", strPicture);
  const tagReport stFirst = fetchReport(server().url("/pic/r"), true);
  EXPECT_EQ(stFirst.strConnection, "new");
  EXPECT_EQ(stFirst.strHttp, "1.1");
  EXPECT_EQ(stFirst.lStatus, 200);
  EXPECT_EQ(stFirst.ulBytes, strPicture.size());
  EXPECT_EQ(stFirst.strContentType, "image/jpeg");
  EXPECT_EQ(stFirst.adTimes[2], 0.0);  // no TLS
  EXPECT_GT(stFirst.adTimes[4], 0.0);
  for (const std::string* pstr : {&stFirst.strOffered, &stFirst.strUsed, &stFirst.strTls,
                                  &stFirst.strSubject, &stFirst.strIssuer, &stFirst.strExpires}) {
    EXPECT_EQ(*pstr, "");
  }
  const tagReport stSecond = fetchReport(server().url("/pic/r"), true);
  EXPECT_EQ(stSecond.strConnection, "kept");
  EXPECT_EQ(stSecond.adTimes[1], 0.0);  // no connect on a kept connection
  EXPECT_EQ(stSecond.ulBytes, strPicture.size());
  EXPECT_EQ(server().connectionCount(), 1u);
}

TEST_F(Report, FailedFetchesReportWhatCame) {
  // An error page: its status, its body's bytes and type.
  const tagReport stRefused = fetchReport(server().url("/status/404"), false);
  EXPECT_EQ(stRefused.lStatus, 404);
  EXPECT_EQ(stRefused.strHttp, "1.1");
  EXPECT_EQ(stRefused.ulBytes, std::string("error page body").size());
  EXPECT_EQ(stRefused.strContentType, "text/html");
  // Nothing listens: no answer, and no connection, new or kept.
  const tagReport stClosed = fetchReport(pictest::closedPortUrl(), false);
  EXPECT_EQ(stClosed.strConnection, "none");
  EXPECT_EQ(stClosed.lStatus, 0);
  EXPECT_EQ(stClosed.strHttp, "-");
  EXPECT_EQ(stClosed.ulBytes, 0u);
  EXPECT_EQ(stClosed.strContentType, "");
}

// The level a host tells the module in ZQ_IMAGE_SOURCE_LOG_LEVEL, read by
// GloalFilterInital: lines below it are never made (the sink, which sees
// every call, sees none of them), the rest come as before; a text that names
// no level keeps every line and says so. Unset again at the end, and read.
class CToldLevel {
 public:
  explicit CToldLevel(const char* pcLevel) {
    setenv("ZQ_IMAGE_SOURCE_LOG_LEVEL", pcLevel, 1);
    EXPECT_EQ(zqtest::module().GloalFilterInital(), static_cast<uint32_t>(SRC_OK));
  }
  ~CToldLevel() {
    unsetenv("ZQ_IMAGE_SOURCE_LOG_LEVEL");
    EXPECT_EQ(zqtest::module().GloalFilterInital(), static_cast<uint32_t>(SRC_OK));
  }
};

TEST_F(Report, LinesBelowTheLevelTheHostToldAreNotMade) {
  server().setPicture("r", makePicture(20000, 5));
  const struct {
    const char* pcLevel;
    tagZqLogLevel enLowest;  // the lowest level of a line that may come
    bool bWarned;            // a line says the text names no level
  } astCases[] = {
      {"info", LOG_LEVEL_INFO, false},   {"WARN", LOG_LEVEL_WARN, false},
      {"error", LOG_LEVEL_ERROR, false}, {"debug", LOG_LEVEL_DEBUG, false},
      {"", LOG_LEVEL_DEBUG, false},      {"loud\n", LOG_LEVEL_DEBUG, true},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(std::string("level \"") + stCase.pcLevel + "\"");
    m_oLog.clear();
    {
      const CToldLevel oLevel(stCase.pcLevel);
      const std::vector<tagZqLogRecord> vecWarned = m_oLog.withFormat(
          "[%s] ZQ_IMAGE_SOURCE_LOG_LEVEL \"%s\" names no level (debug, info, warn, error): "
          "every line is kept.");
      ASSERT_EQ(vecWarned.size(), stCase.bWarned ? 1u : 0u) << m_oLog.dump();
      if (stCase.bWarned) {
        EXPECT_EQ(vecWarned[0].enLevel, LOG_LEVEL_WARN);
        EXPECT_EQ(vecWarned[0].strText.find('\n'), std::string::npos) << vecWarned[0].strText;
      }
      // A picture and a refusal: the report line of each (debug), and the
      // refusal's failure line (error).
      m_oLog.clear();
      EXPECT_TRUE(fetch(server().url("/pic/r")));
      EXPECT_FALSE(fetch(server().url("/status/404")));
      for (const tagZqLogRecord& stLine : m_oLog.records()) {
        EXPECT_GE(stLine.enLevel, stCase.enLowest) << stLine.strText;
      }
      EXPECT_EQ(m_oLog.withFormat(REPORT_FORMAT).size(),
                stCase.enLowest == LOG_LEVEL_DEBUG ? 2u : 0u) << m_oLog.dump();
      EXPECT_FALSE(m_oLog.withFormat("[%s] %s failed to get one picture from %s.").empty())
          << m_oLog.dump();
    }
    // Unset: every line again.
    m_oLog.clear();
    EXPECT_TRUE(fetch(server().url("/pic/r")));
    EXPECT_EQ(m_oLog.withFormat(REPORT_FORMAT).size(), 1u) << m_oLog.dump();
  }
}

// HTTPS with Digest: the first picture opens the connection (TLS fields,
// the certificate, the 401 round trip); the next ones keep it and go
// straight through with Digest.
TEST_F(Report, HttpsDigestCameraShowsTlsAndAuthentication) {
  tagCameraOptions stOptions;
  stOptions.strCertStem = certStem("good");
  stOptions.strAuth = "both";
  stOptions.strPassword = "rep-pw";
  stOptions.strPicture = makePicture(30000, 9);
  CCameraServer oCamera(stOptions);
  const std::string strUrl = oCamera.url("/snap.jpg", "admin:rep-pw");
  const tagReport stFirst = fetchReport(strUrl, true);
  EXPECT_EQ(stFirst.strConnection, "new");
  EXPECT_EQ(stFirst.lStatus, 200);
  EXPECT_EQ(stFirst.ulBytes, stOptions.strPicture.size());
  EXPECT_EQ(stFirst.strOffered, "Digest or Basic");
  EXPECT_EQ(stFirst.strUsed, "Digest");
  EXPECT_EQ(stFirst.strTls, "TLSv1.3");
  EXPECT_GT(stFirst.adTimes[2], 0.0);
  EXPECT_NE(stFirst.strSubject.find("127.0.0.1"), std::string::npos) << stFirst.strSubject;
  EXPECT_NE(stFirst.strIssuer.find("zq test camera authority"), std::string::npos)
      << stFirst.strIssuer;
  EXPECT_NE(stFirst.strExpires, "");
  // libcurl keeps no certificate list for a kept connection: subject,
  // issuer and expiry are "" there.
  for (int i = 0; i < 2; ++i) {
    const tagReport stKept = fetchReport(strUrl, true);
    EXPECT_EQ(stKept.strSubject, "");
    EXPECT_EQ(stKept.strConnection, "kept");
    EXPECT_EQ(stKept.adTimes[2], 0.0);  // no handshake
    EXPECT_EQ(stKept.strOffered, "");   // no 401: libcurl kept the scheme and nonce
    EXPECT_EQ(stKept.strUsed, "Digest");
    EXPECT_EQ(stKept.strTls, "TLSv1.3");
    EXPECT_EQ(stKept.ulBytes, stOptions.strPicture.size());
  }
  EXPECT_EQ(oCamera.connections(), 1u);
}

// Over HTTP/2 libcurl writes its request's header names in lower case:
// the scheme used is read all the same, on the new connection and on the
// kept one, for each scheme the camera may ask for.
TEST_F(Report, Http2CameraShowsTheSchemeUsed) {
  const struct {
    const char* pcAuth;
    const char* pcOffered;
    const char* pcUsed;
  } astCases[] = {{"basic", "Basic", "Basic"}, {"digest", "Digest", "Digest"}};
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcAuth);
    tagCameraOptions stOptions;
    stOptions.strCertStem = certStem("good");
    stOptions.bHttp2 = true;
    stOptions.strAuth = stCase.pcAuth;
    stOptions.strPassword = "h2-pw";
    stOptions.strPicture = makePicture(20000, 3);
    CCameraServer oCamera(stOptions);
    const std::string strUrl = oCamera.url("/snap.jpg", "admin:h2-pw");
    const tagReport stFirst = fetchReport(strUrl, true);
    EXPECT_EQ(stFirst.strHttp, "2");
    EXPECT_EQ(stFirst.strConnection, "new");
    EXPECT_EQ(stFirst.lStatus, 200);
    EXPECT_EQ(stFirst.ulBytes, stOptions.strPicture.size());
    EXPECT_EQ(stFirst.strOffered, stCase.pcOffered);
    EXPECT_EQ(stFirst.strUsed, stCase.pcUsed);
    const tagReport stKept = fetchReport(strUrl, true);
    EXPECT_EQ(stKept.strHttp, "2");
    EXPECT_EQ(stKept.strConnection, "kept");
    EXPECT_EQ(stKept.strUsed, stCase.pcUsed);
    EXPECT_EQ(oCamera.connections(), 1u);
  }
}

// A URL without credentials: the 401 names the schemes, nothing is sent.
TEST_F(Report, NoCredentialsOfferedButNoneUsed) {
  tagCameraOptions stOptions;
  stOptions.strAuth = "basic";
  stOptions.strPassword = "x";
  CCameraServer oCamera(stOptions);
  const tagReport stReport = fetchReport(oCamera.url("/snap.jpg"), false);
  EXPECT_EQ(stReport.lStatus, 401);
  EXPECT_EQ(stReport.strOffered, "Basic");
  EXPECT_EQ(stReport.strUsed, "");
  EXPECT_EQ(stReport.strContentType, "text/plain");
}

// The kept HTTPS connection holds a second answer past the first, inside
// the TLS library: the fetch after it stops before its request and goes
// once more over a new connection. Its report says so, and its total is
// the whole fetch's: a plain fetch before it says "retry no".
TEST_F(Report, RetryOnANewConnectionIsShown) {
  tagCameraOptions stOptions;
  stOptions.strCertStem = certStem("good");
  stOptions.strExtra = "answer";
  stOptions.bExtraJoined = true;
  stOptions.strPicture = makePicture(5000, 8);
  CCameraServer oCamera(stOptions);
  const tagReport stFirst = fetchReport(oCamera.url("/snap.jpg"), true);
  EXPECT_EQ(stFirst.strRetry, "no");
  const tagReport stSecond = fetchReport(oCamera.url("/snap.jpg"), true);
  EXPECT_TRUE(m_oReader.pictures().back() == stOptions.strPicture);
  EXPECT_EQ(stSecond.strRetry, "yes");
  EXPECT_EQ(stSecond.strConnection, "new");
  EXPECT_EQ(oCamera.connections(), 2u);
}

// An MJPEG stream's first part is the picture, and the report says so,
// with the part's bytes; a stream that gives none says "refused", every
// other answer "no".
TEST_F(Report, StreamFirstPartIsShown) {
  const std::string strPart = makePicture(5000, 9);
  const std::string strStream =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: image/png\r\n\r\n" + strPart + "\r\n--b\r\n";
  zqtest::CRawCamera oCamera([&](int, int, const std::string& strRequest) {
    if (strRequest.rfind("GET /plain ", 0) == 0) return zqtest::tagRawAnswer{zqtest::rawAnswer(strPart)};
    if (strRequest.rfind("GET /cut ", 0) == 0) {
      return zqtest::tagRawAnswer{strStream.substr(0, strStream.size() - 2000), zqtest::ERawAfter::CLOSE};
    }
    return zqtest::tagRawAnswer{strStream, zqtest::ERawAfter::HOLD};
  });
  const tagReport stStream = fetchReport(oCamera.url("/mjpeg"), true);
  EXPECT_EQ(stStream.strStream, "first part");
  EXPECT_EQ(stStream.ulBytes, strPart.size());
  EXPECT_EQ(stStream.strContentType, "multipart/x-mixed-replace; boundary=b");
  EXPECT_TRUE(zqtest::samePicture(m_oReader.pictures().back(), strPart));
  EXPECT_EQ(fetchReport(oCamera.url("/cut"), false).strStream, "refused");
  EXPECT_EQ(fetchReport(oCamera.url("/plain"), true).strStream, "no");
}

// A certificate name is outside text. libcurl quotes the common name as
// it stands when it refuses it: its line break and quotes never reach a
// log line as they stand, nor a password in it; a quoted text that may
// hold a URL is masked whole.
TEST_F(Report, CertificateNamesAreCleaned) {
  const struct {
    const char* pcStem;
    const char* pcShown;
  } astCases[] = {
      {"forged", "subject name 'cam\\x0AERROR code=4 forged \\x22line\\x22' does not match "
                 "target host name '127.0.0.1'"},
      {"forged-url", "subject name '<URL not shown>'"},
  };
  for (const auto& stCase : astCases) {
    SCOPED_TRACE(stCase.pcStem);
    tagCameraOptions stOptions;
    stOptions.strCertStem = certStem(stCase.pcStem);
    CCameraServer oCamera(stOptions);
    fetchReport(oCamera.url("/snap.jpg"), false);
    const std::vector<tagZqLogRecord> vecReasons = m_oLog.withFormat("[%s] %s libcurl: %s");
    ASSERT_EQ(vecReasons.size(), 1u) << m_oLog.dump();
    const std::string& strReason = vecReasons[0].strText;
    EXPECT_NE(strReason.find(stCase.pcShown), std::string::npos) << strReason;
    for (const tagZqLogRecord& stLine : m_oLog.records()) {
      EXPECT_EQ(stLine.strText.find('\n'), std::string::npos) << stLine.strText;
      EXPECT_EQ(stLine.strText.find("CERTPW"), std::string::npos) << stLine.strText;
    }
  }
}

}  // namespace
