// A picture or nothing: camera answers whose framing holds but whose body
// is no picture (empty, a text page), answers whose framing cannot vouch
// for their end (no length over HTTP/1, HTTP/2 without a length, HTTPS
// without close_notify, a stream part without a length) judged by the
// picture's own format, interim and 401 header blocks that are not the
// picture's, and streams known by their body. One row per camera answer,
// each a test of its own, served by a camera in this process (CRawCamera),
// with guard rows for the pictures that must still come; then the HTTP/2
// rows, against python3-h2.
//
// The pictures are built here with the structure that matters to the
// check (segments, scans, stuffed bytes, restart markers, padding), not
// decoded by anyone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "python_http_server.h"
#include "raw_camera.h"
#include "tls_camera_fixture.h"

namespace {

using zqtest::ERawAfter;

constexpr double BOUND_S = 1.0 + 4.0;  // an answer judged as it comes, with slack
constexpr uint32_t MAX_FETCHED = 2 * 1024 * 1024;

// ---- Pictures -------------------------------------------------------------

void put16(std::string& strTo, size_t uValue) {
  strTo += static_cast<char>((uValue >> 8) & 0xFF);
  strTo += static_cast<char>(uValue & 0xFF);
}

void segment(std::string& strTo, unsigned char ucMarker, const std::string& strBody) {
  strTo += '\xFF';
  strTo += static_cast<char>(ucMarker);
  put16(strTo, strBody.size() + 2);
  strTo += strBody;
}

// uBytes of scan data: every FF stuffed, a restart marker now and then.
std::string scanData(size_t uBytes, uint32_t ulSeed) {
  std::string strOut;
  uint32_t ulState = ulSeed * 2654435761u + 1u;
  int iRestart = 0;
  while (strOut.size() < uBytes) {
    ulState = ulState * 1103515245u + 12345u;
    const char c = static_cast<char>(ulState >> 24);
    strOut += c;
    if (c == '\xFF') strOut += '\0';
    if (strOut.size() % 997 == 0) {
      strOut += '\xFF';
      strOut += static_cast<char>(0xD0 + (iRestart++ & 7));
    }
  }
  return strOut;
}

enum class EJpeg { BASELINE, PROGRESSIVE, EXIF_THUMBNAIL };

// A JPEG of about uBytes: SOI, JFIF, (an EXIF APP1 holding a whole
// thumbnail JPEG of its own), tables, a frame, one scan or (progressive)
// three with tables between, EOI.
std::string makeJpeg(size_t uBytes, EJpeg enKind = EJpeg::BASELINE,
                     const std::string& strInScan = "") {
  std::string strOut = "\xFF\xD8";
  segment(strOut, 0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  if (enKind == EJpeg::EXIF_THUMBNAIL) {
    std::string strThumb = "\xFF\xD8";
    segment(strThumb, 0xDB, std::string(65, '\x10'));
    segment(strThumb, 0xC0, std::string("\x08\0\x10\0\x10\x01\x01\x11\0", 9));
    segment(strThumb, 0xDA, std::string("\x01\x01\0\0\x3F\0", 6));
    strThumb += scanData(600, 9) + "\xFF\xD9";
    segment(strOut, 0xE1, std::string("Exif\0\0", 6) + strThumb + std::string(40, '\0'));
  }
  segment(strOut, 0xDB, std::string(65, '\x20'));
  const bool bProgressive = enKind == EJpeg::PROGRESSIVE;
  segment(strOut, bProgressive ? 0xC2 : 0xC0, std::string("\x08\x01\0\x01\x40\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 15));
  const int iScans = bProgressive ? 3 : 1;
  const size_t uHead = strOut.size();
  const size_t uPerScan = uBytes > uHead + 40 ? (uBytes - uHead - 20) / iScans : 16;
  for (int iScan = 0; iScan < iScans; ++iScan) {
    if (iScan > 0) segment(strOut, 0xC4, std::string(29, '\x01'));  // a table between scans
    segment(strOut, 0xDA, std::string("\x03\x01\0\x02\x11\x03\x11\0\x3F\0", 10));
    std::string strScan = scanData(uPerScan, 40 + static_cast<uint32_t>(iScan));
    if (iScan == 0 && !strInScan.empty()) strScan.insert(strScan.size() / 4, strInScan);
    strOut += strScan;
  }
  return strOut + "\xFF\xD9";
}

// A PNG of about uBytes: signature, IHDR, IDAT chunks, IEND.
std::string makePng(size_t uBytes) {
  std::string strOut = "\x89PNG\r\n\x1A\n";
  const auto chunk = [&strOut](const char* pcType, const std::string& strData) {
    const size_t uLength = strData.size();
    for (int iShift = 24; iShift >= 0; iShift -= 8) strOut += static_cast<char>(uLength >> iShift);
    strOut += pcType + strData + std::string("\x12\x34\x56\x78", 4);
  };
  chunk("IHDR", std::string("\0\0\0\x40\0\0\0\x30\x08\x02\0\0\0", 13));
  while (strOut.size() + 12 < uBytes) {
    const size_t uData = std::min<size_t>(8192, uBytes - strOut.size() - 12);
    chunk("IDAT", scanData(uData, static_cast<uint32_t>(strOut.size())).substr(0, uData));
  }
  return strOut + std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
}

const std::string& jpeg() {
  static const std::string s_str = makeJpeg(20000);
  return s_str;
}
const std::string& jpegWithDelimiter() {
  static const std::string s_str = makeJpeg(4103, EJpeg::BASELINE, "\r\n--bnd\r\n");
  return s_str;
}
const std::string& jpegWithLongerDelimiter() {
  static const std::string s_str = makeJpeg(4103, EJpeg::BASELINE, "\r\n--bndX\r\n");
  return s_str;
}
const std::string& progressive() {
  static const std::string s_str = makeJpeg(30000, EJpeg::PROGRESSIVE);
  return s_str;
}
const std::string& exifJpeg() {
  static const std::string s_str = makeJpeg(25000, EJpeg::EXIF_THUMBNAIL);
  return s_str;
}
const std::string& png() {
  static const std::string s_str = makePng(30000);
  return s_str;
}
const std::string& bigJpeg() {  // a stream part of 2 MiB - 10 bytes
  static const std::string s_str = [] {
    std::string str = makeJpeg(MAX_FETCHED - 10 - 40);
    str.insert(str.size() - 2, std::string(MAX_FETCHED - 10 - str.size(), '\x11'));
    return str;
  }();
  return s_str;
}
const std::string LOGIN_PAGE =
    "<!DOCTYPE html>\n<html><head><title>Login</title></head>\n<body><form>Please log in"
    "</form></body></html>\n";
// Where the thumbnail's own EOI ends, inside the EXIF picture's APP1.
size_t afterThumbnail() { return exifJpeg().find("\xFF\xD9") + 2; }

// ---- The rows -------------------------------------------------------------

enum class EWant { PICTURE, REFUSED };

struct tagRow {
  const char* pcName;
  bool bTls;
  std::string strAnswer;    // to the row's request
  ERawAfter enAfter;
  EWant enWant;
  std::string strPicture;   // for PICTURE: the picture due
  // For REFUSED: text of the line that names why; for PICTURE, of a line
  // that must come with it, if any.
  const char* pcLine = "";
  int iCode = -1;           // for REFUSED: the transfer-failure line's code
  // Not empty: the answer to a request without credentials (a login),
  // strAnswer being the one to the request with them.
  std::string strLogin = "";
  uint32_t ulPauseMs = 0;   // between the pieces of a stream
  std::vector<size_t> vecPauses = {};
};

std::string head(const std::string& strType, const std::string& strMore = "") {
  return "HTTP/1.1 200 OK\r\n" + (strType.empty() ? "" : "Content-Type: " + strType + "\r\n") +
         strMore;
}
std::string withLength(const std::string& strType, const std::string& strBody) {
  return head(strType, "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n") + strBody;
}
std::string closeFramed(const std::string& strType, const std::string& strBody) {
  return head(strType, "\r\n") + strBody;
}
std::string half(const std::string& str) { return str.substr(0, str.size() / 2); }

// A stream's part, as the answer to a stream URL carries it.
std::string part(const std::string& strBoundary, const std::string& strBody, bool bLength) {
  return "--" + strBoundary + "\r\nContent-Type: image/jpeg\r\n" +
         (bLength ? "Content-Length: " + std::to_string(strBody.size()) + "\r\n" : "") + "\r\n" +
         strBody + "\r\n";
}
#define MJPEG_OF(b) "multipart/x-mixed-replace; boundary=" b

// The framing of an MJPEG server that says nothing of it in its type
// (application/octet-stream, chunked): a part per chunk, lower-case
// header names, one frame a second.
tagRow mpjpegServer(const char* pcName, const char* pcType) {
  tagRow stRow{pcName, false, "", ERawAfter::HOLD, EWant::PICTURE, jpeg()};
  stRow.strAnswer = head(pcType, "Transfer-Encoding: chunked\r\n\r\n");
  for (int iFrame = 0; iFrame < 3; ++iFrame) {
    const std::string strFrame = iFrame == 0 ? jpeg() : makeJpeg(19466 + 100 * iFrame);
    const std::string strPart = "--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: " +
                                std::to_string(strFrame.size()) + "\r\n\r\n" +
                                strFrame + "\r\n";
    char acSize[16];
    snprintf(acSize, sizeof(acSize), "%zx\r\n", strPart.size());
    if (iFrame > 0) stRow.vecPauses.push_back(stRow.strAnswer.size());
    stRow.strAnswer += acSize + strPart + "\r\n";
  }
  stRow.ulPauseMs = 1000;
  return stRow;
}

const char* const EMPTY = "The answer is empty (HTTP status";
const char* const CUT = "framing cannot vouch for its end, and its";

std::vector<tagRow> rows() {
  const std::string strDigest401 =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", "
      "qop=\"auth\"\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n"
      "\r\n\x1F\x8B\x08";
  std::vector<tagRow> vecRows = {
      // The final answer's header block alone is judged.
      {"EarlyHintsWithGzipThenPicture", false,
       "HTTP/1.1 103 Early Hints\r\nContent-Encoding: gzip\r\nLink: </a.css>\r\n\r\n" +
           withLength("image/jpeg", jpeg()),
       ERawAfter::KEEP, EWant::PICTURE, jpeg()},
      {"EarlyHintsWithUnreadableLengthThenPicture", false,
       "HTTP/1.1 103 Early Hints\r\nContent-Length: abc\r\n\r\n" + withLength("image/jpeg", jpeg()),
       ERawAfter::KEEP, EWant::PICTURE, jpeg()},
      {"DigestLoginWithGzipPage", false, withLength("image/jpeg", jpeg()), ERawAfter::KEEP,
       EWant::PICTURE, jpeg(), "", -1, strDigest401},
      // Empty answers.
      {"EmptyWithLength", false, withLength("image/jpeg", ""), ERawAfter::KEEP, EWant::REFUSED, "",
       EMPTY, 52},
      {"EmptyChunked", false, head("image/jpeg", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
       ERawAfter::KEEP, EWant::REFUSED, "", EMPTY, 52},
      {"EmptyClosed", false, closeFramed("image/jpeg", ""), ERawAfter::CLOSE, EWant::REFUSED, "",
       EMPTY, 52},
      {"NoContent204", false, "HTTP/1.1 204 No Content\r\n\r\n", ERawAfter::KEEP, EWant::REFUSED,
       "", "The answer is empty (HTTP status 204)", 52},
      // Text pages.
      {"LoginPage", false, withLength("text/html; charset=utf-8", LOGIN_PAGE), ERawAfter::KEEP,
       EWant::REFUSED, "", "The camera answered a text/html page: 'Login Please log in'", 22},
      {"TextErrorPage", false, withLength("text/plain", "Error: stream not available\r\n"),
       ERawAfter::KEEP, EWant::REFUSED, "",
       "The camera answered a text/plain page: 'Error: stream not available'", 22},
      {"JsonError", false, withLength("application/problem+json", "{\"error\": 401}"),
       ERawAfter::KEEP, EWant::REFUSED, "", "answered a application/problem+json page", 22},
      {"JpegServedAsText", false, withLength("text/plain", jpeg()), ERawAfter::KEEP,
       EWant::PICTURE, jpeg()},
      {"PngServedAsXml", false, withLength("application/xml", png()), ERawAfter::KEEP,
       EWant::PICTURE, png()},
      {"JpegServedAsOctetStream", false, closeFramed("application/octet-stream", jpeg()),
       ERawAfter::CLOSE, EWant::PICTURE, jpeg()},
      // The picture's own end, where the framing cannot vouch for it.
      {"CloseFramedWholeJpeg", false, closeFramed("image/jpeg", jpeg()), ERawAfter::CLOSE,
       EWant::PICTURE, jpeg()},
      {"CloseFramedJpegWithPadding", false,
       closeFramed("image/jpeg", jpeg() + std::string(300, '\0') + "\r\n"), ERawAfter::CLOSE,
       EWant::PICTURE, jpeg() + std::string(300, '\0') + "\r\n"},
      {"CloseFramedPngWithPadding", false, closeFramed("image/png", png() + std::string(64, '\0')),
       ERawAfter::CLOSE, EWant::PICTURE, png() + std::string(64, '\0')},
      {"CloseFramedProgressiveJpeg", false, closeFramed("image/jpeg", progressive()),
       ERawAfter::CLOSE, EWant::PICTURE, progressive()},
      {"CloseFramedJpegWithExifThumbnail", false, closeFramed("image/jpeg", exifJpeg()),
       ERawAfter::CLOSE, EWant::PICTURE, exifJpeg()},
      {"CloseFramedCutJpeg", false, closeFramed("image/jpeg", half(jpeg())), ERawAfter::CLOSE,
       EWant::REFUSED, "", CUT, 18},
      {"CloseFramedCutAtTheThumbnailsEnd", false,
       closeFramed("image/jpeg", exifJpeg().substr(0, afterThumbnail())), ERawAfter::CLOSE,
       EWant::REFUSED, "", "its JPEG does not end as one does", 18},
      {"CloseFramedCutProgressiveJpeg", false,
       closeFramed("image/jpeg", progressive().substr(0, progressive().size() * 2 / 3)),
       ERawAfter::CLOSE, EWant::REFUSED, "", CUT, 18},
      {"CloseFramedCutPng", false, closeFramed("image/png", half(png())), ERawAfter::CLOSE,
       EWant::REFUSED, "", "its PNG does not end as one does", 18},
      {"TlsWithoutNotifyWholeJpeg", true, closeFramed("image/jpeg", jpeg()),
       ERawAfter::CLOSE_ABRUPTLY, EWant::PICTURE, jpeg(),
       "the answer ended without TLS close_notify; its JPEG ends as one does, and is taken."},
      {"TlsWithoutNotifyCutJpeg", true, closeFramed("image/jpeg", half(jpeg())),
       ERawAfter::CLOSE_ABRUPTLY, EWant::REFUSED, "", CUT, 18},
      {"TlsWithNotifyWholePng", true, closeFramed("image/png", png()), ERawAfter::CLOSE,
       EWant::PICTURE, png()},
      // Streams.
      {"StreamPartWithoutLength", false,
       head(MJPEG_OF("bnd"), "\r\n") + part("bnd", jpeg(), false) + part("bnd", jpeg(), false),
       ERawAfter::HOLD, EWant::PICTURE, jpeg()},
      {"StreamDelimiterInsideThePicture", false,
       head(MJPEG_OF("bnd"), "\r\n") + part("bnd", jpegWithDelimiter(), false) +
           part("bnd", jpeg(), false),
       ERawAfter::HOLD, EWant::PICTURE, jpegWithDelimiter()},
      {"StreamLongerDelimiterInsideThePicture", false,
       head(MJPEG_OF("bnd"), "\r\n") + part("bnd", jpegWithLongerDelimiter(), false) +
           part("bnd", jpeg(), false),
       ERawAfter::HOLD, EWant::PICTURE, jpegWithLongerDelimiter()},
      {"StreamPreambleLineLikeADelimiter", false,
       head(MJPEG_OF("bnd"), "\r\n") + "--bndEXTRA\r\n\r\n" + part("bnd", jpeg(), false) +
           part("bnd", jpeg(), false),
       ERawAfter::HOLD, EWant::PICTURE, jpeg()},
      {"StreamCutPartThenClose", false,
       head(MJPEG_OF("bnd"), "\r\n") + "--bnd\r\n\r\n" + half(jpeg()) + "\r\n--bnd\r\n",
       ERawAfter::CLOSE, EWant::REFUSED, "", "it ended before its first part did", 18},
      {"StreamPartOfTwoMebibytesLessTen", false,
       head(MJPEG_OF("bnd"), "\r\n") + part("bnd", bigJpeg(), true), ERawAfter::HOLD,
       EWant::PICTURE, bigJpeg()},
      mpjpegServer("StreamKnownByItsBodyUnderOctetStream", "application/octet-stream"),
      mpjpegServer("StreamKnownByItsBodyWithoutType", ""),
      {"OctetStreamWithoutAnEnd", false,
       closeFramed("application/octet-stream", std::string(MAX_FETCHED + 5000, 'x')),
       ERawAfter::CLOSE, EWant::REFUSED, "", "The answer went on past 2 MiB without an end.", 23},
      // A header line libcurl will not hold.
      {"HeaderLineOver100KiB", false,
       head("image/jpeg", "X-Long: " + std::string(200000, 'a') + "\r\n\r\n") + jpeg(),
       ERawAfter::CLOSE, EWant::REFUSED, "",
       "The header block did not end; a header line over 100 KiB?", 27},
  };
  return vecRows;
}

void PrintTo(const tagRow& stRow, std::ostream* pOut) { *pOut << stRow.pcName; }

class AnswerFixture : public camtest::TlsCameraTest {
 protected:
  // One fetch, its lines alone in the log; its time in ms in *pdMs.
  bool timedFetch(const std::string& strUrl, double* pdMs) {
    m_oLog.clear();
    const auto tpStart = std::chrono::steady_clock::now();
    const bool bPicture = fetch(strUrl);
    *pdMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tpStart)
                .count();
    RecordProperty("fetch_ms", std::to_string(static_cast<long>(*pdMs)));
    return bPicture;
  }
  void expectRefused(bool bPicture, const char* pcLine, int iCode) {
    EXPECT_FALSE(bPicture) << "a picture of " << m_oReader.pictures().back().size()
                           << " bytes where none was due\n"
                           << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText(pcLine), 1u) << "no line says \"" << pcLine << "\"\n"
                                            << m_oLog.dump();
    const std::vector<std::string> vecFailures = transferFailures();
    ASSERT_EQ(vecFailures.size(), 1u) << m_oLog.dump();
    EXPECT_NE(vecFailures[0].find("Errcode:" + std::to_string(iCode)), std::string::npos)
        << vecFailures[0];
  }
  void expectPicture(bool bPicture, const std::string& strWant) {
    ASSERT_TRUE(bPicture) << "no picture\n" << m_oLog.dump();
    const std::string& strGot = m_oReader.pictures().back();
    EXPECT_EQ(strGot.size(), strWant.size()) << m_oLog.dump();
    EXPECT_TRUE(strGot == strWant) << "the picture is not the one due";
    EXPECT_TRUE(transferFailures().empty()) << m_oLog.dump();
  }
};

class CameraAnswer : public AnswerFixture, public ::testing::WithParamInterface<tagRow> {};

TEST_P(CameraAnswer, GivesThePictureOrNothing) {
  const tagRow& stRow = GetParam();
  const std::string strNext = makeJpeg(6000, EJpeg::BASELINE);
  zqtest::CRawCamera oCamera(
      [&](int, int, const std::string& strRequest) {
        if (strRequest.rfind("GET /next", 0) == 0) {
          return zqtest::tagRawAnswer{withLength("image/jpeg", strNext), ERawAfter::KEEP};
        }
        if (!stRow.strLogin.empty() && strRequest.find("Authorization:") == std::string::npos) {
          return zqtest::tagRawAnswer{stRow.strLogin, ERawAfter::KEEP};
        }
        return zqtest::tagRawAnswer{stRow.strAnswer, stRow.enAfter, stRow.ulPauseMs, 1,
                                    stRow.vecPauses};
      },
      stRow.bTls ? certStem("good") : "");
  std::string strUrl = oCamera.url("/cam.jpg");
  if (!stRow.strLogin.empty()) strUrl.insert(strUrl.find("://") + 3, "admin:secret@");
  double dMs = 0;
  const bool bPicture = timedFetch(strUrl, &dMs);
  EXPECT_LT(dMs, BOUND_S * 1000.0) << "the fetch outlasted its bound";
  if (stRow.enWant == EWant::PICTURE) {
    expectPicture(bPicture, stRow.strPicture);
    if (stRow.pcLine[0] != '\0') {
      EXPECT_EQ(m_oLog.countText(stRow.pcLine), 1u) << m_oLog.dump();
    }
  } else {
    expectRefused(bPicture, stRow.pcLine, stRow.iCode);
  }
  // The next picture on the port, from the same camera, is right.
  m_oLog.clear();
  ASSERT_TRUE(fetch(oCamera.url("/next.jpg"))) << "no next picture\n" << m_oLog.dump();
  EXPECT_TRUE(m_oReader.pictures().back() == strNext) << "the next picture is not the camera's";
}

INSTANTIATE_TEST_SUITE_P(Rows, CameraAnswer, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<tagRow>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

// HTTP/2 cameras (python3-h2): a JPEG whose stream RST_STREAM(NO_ERROR)
// ends halfway without a length, which libcurl reports as complete, and
// an empty answer.
struct tagHttp2Row {
  const char* pcName;
  std::string strPicture;  // what the camera serves
  std::vector<std::string> vecArgs;
  const char* pcLine;
  int iCode;
};

void PrintTo(const tagHttp2Row& stRow, std::ostream* pOut) { *pOut << stRow.pcName; }

class Http2CameraAnswer : public AnswerFixture,
                          public ::testing::WithParamInterface<tagHttp2Row> {};

TEST_P(Http2CameraAnswer, GivesNoPicture) {
  const tagHttp2Row& stRow = GetParam();
  std::string strDir = (std::filesystem::temp_directory_path() / "zq-h2-answer-XXXXXX").string();
  ASSERT_NE(mkdtemp(&strDir[0]), nullptr);
  std::ofstream(strDir + "/picture", std::ios::binary) << stRow.strPicture;
  std::vector<std::string> vecArgs = {"/usr/bin/python3", "-u", ZQ_TEST_SUPPORT_DIR "/h2_camera.py",
                                      "--events", strDir + "/events", "--picture",
                                      strDir + "/picture", "--cert", certStem("good") + ".pem",
                                      "--key", certStem("good") + ".key", "--lifetime", "120"};
  vecArgs.insert(vecArgs.end(), stRow.vecArgs.begin(), stRow.vecArgs.end());
  zqtest::tagChildServer stCamera = zqtest::startPythonServer(vecArgs);
  double dMs = 0;
  const bool bPicture =
      timedFetch("https://127.0.0.1:" + std::to_string(stCamera.iPort) + "/cam.jpg", &dMs);
  EXPECT_LT(dMs, BOUND_S * 1000.0) << "the fetch outlasted its bound";
  EXPECT_GT(m_oLog.countText("; HTTP 2;"), 0u) << "not over HTTP/2\n" << m_oLog.dump();
  expectRefused(bPicture, stRow.pcLine, stRow.iCode);
  zqtest::stopChildServer(stCamera);
  std::error_code oIgnored;
  std::filesystem::remove_all(strDir, oIgnored);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Http2CameraAnswer,
    ::testing::Values(tagHttp2Row{"Http2NoErrorResetCutsAJpegWithoutLength", makeJpeg(20000),
                                  {"--reset", "0", "--no-length"}, CUT, 18},
                      tagHttp2Row{"Http2EmptyAnswer", "", {}, EMPTY, 52}),
    [](const ::testing::TestParamInfo<tagHttp2Row>& stInfo) {
      return std::string(stInfo.param.pcName);
    });

}  // namespace
