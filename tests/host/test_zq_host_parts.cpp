// zq-host's own parts, linked in: the reading of the module's report line,
// what a picture is, the escaping of its page and its hints for failures.
#include <gtest/gtest.h>

#include <string>

#include "check_hints.h"
#include "contact_sheet.h"
#include "fetch_report.h"
#include "picture_info.h"
#include "test_pictures.h"

namespace {

const char* const HTTPS_REPORT =
    "[CHttpConnectionSvr::getPicture] [PortID: 7] fetch report: lookup 0.012 ms, connect "
    "0.250 ms, tls 3.500 ms, first byte 4.750 ms, total 5.125 ms; connection new; HTTP 1.1; "
    "status 200; bytes 120000; auth offered \"Digest\", used \"Digest\"; content-type "
    "\"image/jpeg\"; tls \"TLSv1.3\"; subject \"CN=127.0.0.1\"; issuer \"CN=Test CA\"; "
    "expires \"Jan  1 00:00:00 2030 GMT\"";

}  // namespace

TEST(FetchReport, ReadsEveryFieldOfTheLine) {
  tagFetchReport stReport;
  ASSERT_TRUE(parseFetchReport(HTTPS_REPORT, stReport));
  EXPECT_DOUBLE_EQ(stReport.dLookupMs, 0.012);
  EXPECT_DOUBLE_EQ(stReport.dConnectMs, 0.25);
  EXPECT_DOUBLE_EQ(stReport.dTlsMs, 3.5);
  EXPECT_DOUBLE_EQ(stReport.dFirstByteMs, 4.75);
  EXPECT_DOUBLE_EQ(stReport.dTotalMs, 5.125);
  EXPECT_TRUE(stReport.bNewConnection);
  EXPECT_EQ(stReport.strHttpVersion, "1.1");
  EXPECT_EQ(stReport.lStatus, 200);
  EXPECT_EQ(stReport.ulBytes, 120000u);
  EXPECT_EQ(stReport.strAuthOffered, "Digest");
  EXPECT_EQ(stReport.strAuthUsed, "Digest");
  EXPECT_EQ(stReport.strContentType, "image/jpeg");
  EXPECT_EQ(stReport.strTlsVersion, "TLSv1.3");
  EXPECT_EQ(stReport.strSubject, "CN=127.0.0.1");
  EXPECT_EQ(stReport.strIssuer, "CN=Test CA");
  EXPECT_EQ(stReport.strExpires, "Jan  1 00:00:00 2030 GMT");
}

// A kept connection over plain HTTP with no answer values, and a cleaned
// quote inside a value; lines that break the format are not reports.
TEST(FetchReport, ReadsEmptyValuesAndRefusesBrokenLines) {
  tagFetchReport stReport;
  ASSERT_TRUE(parseFetchReport(
      "[X] [PortID: 1] fetch report: lookup 0.000 ms, connect 0.000 ms, tls 0.000 ms, first "
      "byte 0.000 ms, total 1.000 ms; connection kept; HTTP -; status 0; bytes 0; auth offered "
      "\"\", used \"\"; content-type \"text/html; x=\\x22y\\x22\"; tls \"\"; subject \"\"; "
      "issuer \"\"; expires \"\"",
      stReport));
  EXPECT_FALSE(stReport.bNewConnection);
  EXPECT_TRUE(stReport.bConnected);
  EXPECT_STREQ(connectionWord(stReport), "kept");
  EXPECT_EQ(stReport.strHttpVersion, "-");
  EXPECT_EQ(stReport.lStatus, 0);
  EXPECT_EQ(stReport.strContentType, "text/html; x=\\x22y\\x22");
  EXPECT_EQ(stReport.strSubject, "");

  // A fetch that made no connection; the others read as they were.
  const std::string strGood = HTTPS_REPORT;
  const struct {
    const char* pcWord;
    bool bNew, bConnected;
  } astWords[] = {{"new", true, true}, {"kept", false, true}, {"none", false, false}};
  for (const auto& stWord : astWords) {
    const std::string strLine = std::string(HTTPS_REPORT).replace(
        strGood.find("connection new"), 14, std::string("connection ") + stWord.pcWord);
    ASSERT_TRUE(parseFetchReport(strLine, stReport)) << strLine;
    EXPECT_EQ(stReport.bNewConnection, stWord.bNew) << stWord.pcWord;
    EXPECT_EQ(stReport.bConnected, stWord.bConnected) << stWord.pcWord;
    EXPECT_STREQ(connectionWord(stReport), stWord.pcWord);
  }
  const std::string astrBroken[] = {
      "[X] [PortID: 1] got one picture! HTTP status:200 bytes:5",
      strGood.substr(0, strGood.size() - 1),  // the last quote missing
      std::string(HTTPS_REPORT).replace(strGood.find("connection new"), 14, "connection odd"),
      std::string(HTTPS_REPORT).replace(strGood.find("total 5.125"), 11, "total x"),
      std::string(HTTPS_REPORT).replace(strGood.find("bytes 120000"), 12, "bytes -1"),
  };
  for (const std::string& strLine : astrBroken) {
    EXPECT_FALSE(parseFetchReport(strLine, stReport)) << strLine;
  }
}

TEST(PictureInfo, TellsFormatSizeAndWhatIsNoPicture) {
  const tagPictureInfo stPng = inspectPicture(zqtest::makePng(33, 17), "");
  EXPECT_EQ(describePicture(stPng), "PNG 33x17");
  EXPECT_EQ(stPng.strExtension, ".png");
  const tagPictureInfo stJpeg = inspectPicture(zqtest::makeJpeg(640, 480), "image/jpeg");
  EXPECT_EQ(describePicture(stJpeg), "JPEG 640x480");
  EXPECT_EQ(withExtension("snapshot.cgi", stJpeg), "snapshot.cgi.jpg");
  EXPECT_EQ(withExtension("snap.JPEG", stJpeg), "snap.JPEG");
  EXPECT_EQ(withExtension("snap.png", stJpeg), "snap.png.jpg");

  struct tagCase {
    std::string strBytes;
    const char* pcType;
    const char* pcWant;
  };
  const tagCase astCases[] = {
      {"\n  <!DOCTYPE html><html><body>Index of /</body></html>", "", "not a picture: an HTML page"},
      {"{\"error\": 1}", "application/json", "not a picture: JSON text"},
      {"Unauthorized", "", "not a picture: text"},
      {"<?xml version=\"1.0\"?><a/>", "", "not a picture: an XML document"},
      {std::string("\x00\x01\x02\xFF", 4), "application/octet-stream", "unknown format"},
      {"GIF89a\x01\x00\x01\x00", "image/gif", "GIF"},
      {std::string("\xFF\xD8\xFF\xE0 broken", 10), "image/jpeg", "JPEG"},
      {std::string("\x89PNG\r\n\x1A\n broken", 15), "image/png", "PNG"},
  };
  for (const tagCase& stCase : astCases) {
    const tagPictureInfo stInfo = inspectPicture(stCase.strBytes, stCase.pcType);
    EXPECT_EQ(describePicture(stInfo), stCase.pcWant) << stCase.strBytes;
  }
  EXPECT_NE(inspectPicture(std::string("\xFF\xD8\xFF\xE0 broken", 10), "").strDefect, "");
}

TEST(ContactSheetText, EscapesMarkupAndKeepsNamesRelative) {
  EXPECT_EQ(htmlEscape("<URL not shown> & \"a\" 'b'"),
            "&lt;URL not shown&gt; &amp; &quot;a&quot; &#39;b&#39;");
  EXPECT_EQ(relativeUrlOf("port1-001-snap.jpg"), "./port1-001-snap.jpg");
  EXPECT_EQ(relativeUrlOf("javascript:x?#y z.png"), "./javascript%3Ax%3F%23y%20z.png");
}

// Each failure gets the hint that tells it from its look-alikes.
TEST(CheckHints, TellWrongPasswordFromNoPasswordAndWrongScheme) {
  struct tagCase {
    const char* pcUrl;
    long lCurl;
    long lStatus;
    const char* pcOffered;
    const char* pcUsed;
    const char* pcReason;
    const char* pcWant;  // the hint begins with this
  };
  const tagCase astCases[] = {
      {"http://cam/snap.jpg", -1, 401, "Digest", "", "no picture", "No password"},
      {"http://u:p@cam/snap.jpg", -1, 401, "Digest", "Digest", "no picture",
       "Wrong user name or password"},
      {"http://u:p@cam/snap.jpg", -1, 401, "NTLM", "", "no picture", "Wrong scheme"},
      {"http://u:p@cam:81/snap.jpg", 7, -1, "", "", "no picture", "Connection refused"},
      {"http://cam/snap.jpg", 28, -1, "", "", "no picture", "Time-out"},
      {"https://cam/snap.jpg", 60, -1, "", "", "no picture", "Untrusted certificate"},
      {"https://cam/snap.jpg", 35, -1, "", "", "no picture", "Wrong scheme? The TLS handshake"},
      {"http://cam/", -1, -1, "", "", "not a picture: the server answered HTTP 200",
       "Not a picture"},
      {"http://cam/x", -1, 404, "", "", "no picture", "No such path"},
  };
  for (const tagCase& stCase : astCases) {
    tagJobResult stResult;
    stResult.enState = tagJobResult::State::kFailed;
    stResult.strReason = stCase.pcReason;
    stResult.stFailure.lCurlCode = stCase.lCurl;
    stResult.stFailure.lStatus = stCase.lStatus;
    stResult.bHasReport = true;
    stResult.stReport.strAuthOffered = stCase.pcOffered;
    stResult.stReport.strAuthUsed = stCase.pcUsed;
    const std::string strHint = hintFor(stResult, stCase.pcUrl);
    EXPECT_EQ(strHint.rfind(stCase.pcWant, 0), 0u) << stCase.pcUrl << ": " << strHint;
    EXPECT_EQ(strHint.find("u:p"), std::string::npos) << strHint;
  }
  tagJobResult stRefused;
  stRefused.enState = tagJobResult::State::kFailed;
  stRefused.stFailure.lCurlCode = 7;
  EXPECT_NE(hintFor(stRefused, "http://u:p@cam:81/snap.jpg").find("cam:81"), std::string::npos);
  stRefused.stFailure.lCurlCode = 60;
  EXPECT_NE(hintFor(stRefused, "https://cam/").find("update-ca-certificates"), std::string::npos);
}
