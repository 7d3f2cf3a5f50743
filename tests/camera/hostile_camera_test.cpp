// Broken and hostile cameras, one row each: a camera in this process
// (CRawCamera) answers the module's request with the row's bytes, at once
// or dripped, over HTTP or HTTPS, and then keeps, closes or resets the
// connection, falls silent, or over TLS 1.3 sends a session ticket or a
// KeyUpdate. For each row: the promised outcome (the picture, whole or as
// far as plain HTTP cannot tell it is cut, or a refusal with the line that
// names why), the bound the fetch ends within (the module's own bound,
// with slack for a busy machine), how many requests and connections it may
// cost, and that the next picture on the same port, from the same camera,
// is right.
//
// The module's bounds: 5 s to connect, 10 s without a byte, 120 s in all;
// no row comes near the last. Each row is a test of its own, so that ctest
// runs the slow ones beside the others.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "python_http_server.h"
#include "raw_camera.h"
#include "tls_camera_fixture.h"
#include "picture_compare.h"

namespace {

using zqtest::ERawAfter;

// Added to every row's bound: a loaded machine, and the idle reads around
// the fetch.
constexpr double BOUND_SLACK_S = 4.0;
// The module's bounds, as docs/integrating.md states them.
constexpr double QUICK_S = 1.0;     // an answer the module judges as it comes
constexpr double STALL_S = 10.0;    // no byte for this long
constexpr uint32_t PICTURE_BYTES = 7788;
constexpr uint32_t MAX_FETCHED = 2 * 1024 * 1024;  // the largest fetched picture

enum class EnWant {
  kBody,     // the picture is the whole body
  kHalf,     // the picture is the body's first half (plain HTTP cannot tell)
  kRefused,  // no picture, and a line holding pcReason
};

struct tagRow {
  const char* pcName;
  bool bTls;
  // The answer, with these tokens: {LEN} the body's length in decimal,
  // {BODY} the body, {HALF} its first half, {BYTES:a:b} its bytes a to b
  // (b excluded), {CHUNKS} the body as chunks of 1000 bytes without the
  // last chunk, {FLOOD:n} n header lines, {FILL:n} n letters, {INTERIM:n}
  // n answers "100 Continue", {PARTS:n} n parts of a multipart stream
  // with boundary "frame", each the body with its own Content-Length,
  // {BARE_PARTS:n} the same without Content-Length. Between two parts the
  // camera waits ulDripMs.
  const char* pcAnswer;
  ERawAfter enAfter;
  EnWant enWant;
  const char* pcReason;  // for kRefused: a text of the module's lines
  double dBoundS;        // the fetch ends within this (plus the slack)
  uint32_t ulBodyBytes = PICTURE_BYTES;
  const char* pcUserInfo = "";
  // "" for the camera's own URL; else a URL whose {PORT} is the camera's.
  const char* pcUrl = "";
  int iFetches = 1;          // of the row's URL, each with the outcome
  int iMaxRequests = -1;     // requests for the row's URL in all; -1 unchecked
  int iMaxConnections = -1;  // connections for the row's fetches; -1 unchecked
  uint32_t ulDripMs = 0;     // above 0: the answer in pieces of ulDripBytes this far apart
  uint32_t ulDripBytes = 1;
  // Above 0: each connection answers this many of the row's requests; at
  // the next one the camera does enAtNext and sends nothing.
  int iAnswersPerConnection = 0;
  ERawAfter enAtNext = ERawAfter::KEEP;
};

constexpr ERawAfter KEEP = ERawAfter::KEEP;
constexpr ERawAfter CLOSE = ERawAfter::CLOSE;
constexpr ERawAfter NO_NOTIFY = ERawAfter::CLOSE_ABRUPTLY;
constexpr ERawAfter RESET = ERawAfter::RESET;
constexpr ERawAfter STALL = ERawAfter::HOLD;
constexpr ERawAfter TICKET = ERawAfter::TICKET;
constexpr ERawAfter KEY_UPDATE = ERawAfter::KEY_UPDATE;
constexpr EnWant BODY = EnWant::kBody;
constexpr EnWant HALF = EnWant::kHalf;
constexpr EnWant REFUSED = EnWant::kRefused;

#define OK_HEAD "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
#define LENGTH_HEAD OK_HEAD "Content-Length: {LEN}\r\n"
#define CHUNKED_HEAD OK_HEAD "Transfer-Encoding: chunked\r\n\r\n"
#define LONG_HEAD "HTTP/1.1 200 OK, a picture follows\r\nContent-Length: {LEN}\r\n"

#define MJPEG_HEAD OK_HEAD_OF("multipart/x-mixed-replace; boundary=frame")
#define OK_HEAD_OF(type) "HTTP/1.1 200 OK\r\nContent-Type: " type "\r\n"
#define IS_STREAM "The URL is a stream (multipart/x-mixed-replace), and "

// The status line of a failed fetch, and libcurl's words for some.
#define REFUSED_STATUS "failed to get one picture! HTTP status:"
#define CURL_CODE "failed to get one picture! Errcode:"
#define SILENCE "no header line or body byte came for 10000 ms (the silence bound): "
#define OVER_NEW ", over a new connection."

const tagRow ROWS[] = {
    // Framing by length.
    {"LengthRight", false, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "", QUICK_S},
    {"LengthOverflows2To63", false,
     OK_HEAD "Content-Length: 9223372036854775808\r\n\r\n{HALF}", CLOSE, REFUSED,
     "Content-Length \"9223372036854775808\" cannot be read", QUICK_S},
    {"LengthOverflows2To64", false,
     OK_HEAD "Content-Length: 18446744073709551616\r\n\r\n{HALF}", CLOSE, REFUSED,
     "Content-Length \"18446744073709551616\" cannot be read", QUICK_S},
    {"TwoDifferentLengths", false,
     OK_HEAD "Content-Length: 3000\r\nContent-Length: {LEN}\r\n\r\n{BODY}", CLOSE, REFUSED,
     "two different lengths, 3000 and 7788", QUICK_S},
    {"NegativeLength", false, OK_HEAD "Content-Length: -1\r\n\r\n{BODY}", CLOSE, REFUSED,
     "Content-Length", QUICK_S},
    {"BodyShorterThanLengthThenClose", false, LENGTH_HEAD "\r\n{HALF}", CLOSE, REFUSED,
     CURL_CODE "18", QUICK_S},
    {"BodyShorterThanLengthThenReset", false, LENGTH_HEAD "\r\n{HALF}", RESET, REFUSED,
     CURL_CODE "56", QUICK_S},
    {"BytesPastTheLength", false, LENGTH_HEAD "\r\n{BODY}STRAY BYTES", KEEP, BODY, "", QUICK_S},
    {"BodyOverTheLimit", false, LENGTH_HEAD "\r\n{BODY}", CLOSE, REFUSED,
     "The answer is longer than 2 MiB, the picture buffer.", QUICK_S, MAX_FETCHED + 1},
    {"BodyAtTheLimit", false, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "", QUICK_S, MAX_FETCHED},
    // Framed by the connection's end.
    {"PlainCloseCutIsUndetectable", false, OK_HEAD "\r\n{HALF}", CLOSE, HALF, "", QUICK_S},
    {"TlsCloseWithNotify", true, OK_HEAD "\r\n{BODY}", CLOSE, BODY, "", QUICK_S},
    {"TlsCloseWithoutNotify", true, OK_HEAD "\r\n{HALF}", NO_NOTIFY, REFUSED,
     "without TLS close_notify",
     QUICK_S},
    // Parts of a picture: the module never asks for a range.
    {"PartialContent206", false,
     "HTTP/1.1 206 Partial Content\r\nContent-Type: image/png\r\nContent-Range: bytes "
     "0-3893/7788\r\nContent-Length: 3894\r\n\r\n{HALF}",
     KEEP, REFUSED, "The answer is partial (HTTP status 206)", QUICK_S},
    {"ContentRangeOn200", false, LENGTH_HEAD "Content-Range: bytes 0-7787/15576\r\n\r\n{BODY}",
     KEEP, REFUSED, "The answer has a Content-Range \"bytes 0-7787/15576\"", QUICK_S},
    {"TlsPartialContent206", true,
     "HTTP/1.1 206 Partial Content\r\nContent-Type: image/png\r\nContent-Length: {LEN}\r\n\r\n"
     "{BODY}",
     KEEP, REFUSED, "The answer is partial (HTTP status 206)", QUICK_S},
    // MJPEG streams: the first part is the picture, as soon as it is
    // complete; the connection then closes.
    {"MjpegFast", false, MJPEG_HEAD "\r\n{PARTS:50}", STALL, BODY, "", QUICK_S, PICTURE_BYTES, "",
     "", 1, 1, 2, 100},
    {"MjpegFastWithoutLength", false, MJPEG_HEAD "\r\n{BARE_PARTS:50}", STALL, BODY, "", QUICK_S,
     PICTURE_BYTES, "", "", 1, 1, 2, 100},
    {"MjpegSlow", false, MJPEG_HEAD "\r\n{PARTS:4}", STALL, BODY, "", QUICK_S, PICTURE_BYTES, "",
     "", 1, 1, 2, 3000},
    {"MjpegSlowWithoutLength", false, MJPEG_HEAD "\r\n{BARE_PARTS:4}", STALL, BODY, "",
     3.0 + QUICK_S, PICTURE_BYTES, "", "", 1, 1, 2, 3000},
    // Parts of 64 KiB: 2 MiB of the stream come within 32 parts.
    {"MjpegLargePartsFast", false, MJPEG_HEAD "\r\n{PARTS:40}", STALL, BODY, "", QUICK_S, 65612,
     "", "", 1, 1, 2, 100},
    {"MjpegLargePartsSlow", false, MJPEG_HEAD "\r\n{PARTS:40}", STALL, BODY, "", QUICK_S, 65612,
     "", "", 1, 1, 2, 3000},
    {"TlsMjpegFast", true, MJPEG_HEAD "\r\n{PARTS:50}", STALL, BODY, "", QUICK_S, PICTURE_BYTES,
     "", "", 1, 1, 2, 100},
    {"MjpegPreambleAndDashedBoundary", false,
     OK_HEAD_OF("Multipart/X-Mixed-Replace;boundary=\"--myboundary\"") "\r\n"
     "a preamble\r\n--myboundary\r\nContent-Length: {LEN}\r\n\r\n{BODY}\r\n--myboundary\r\n",
     STALL, BODY, "", QUICK_S},
    {"MjpegDrippedInOddPieces", false,
     MJPEG_HEAD "\r\n--frame\r\n\r\n{BODY}\r\n--frame\r\n\r\n{BODY}", STALL, BODY, "",
     QUICK_S + 1.0, PICTURE_BYTES, "", "", 1, 1, 2, 1, 97},
    {"MjpegBareLineFeeds", false,
     "HTTP/1.1 200 OK\nContent-Type: multipart/x-mixed-replace; boundary=frame\n\n--frame\n"
     "Content-Type: image/png\n\n{BODY}\n--frame\n",
     STALL, BODY, "", QUICK_S},
    {"MjpegBoundaryNeverComes", false,
     MJPEG_HEAD "\r\n--frame\r\nContent-Type: image/png\r\n\r\n{BODY}", STALL, REFUSED,
     IS_STREAM "the camera fell silent before its first part ended", STALL_S},
    {"MjpegClosedInTheFirstPart", false,
     MJPEG_HEAD "\r\n--frame\r\nContent-Length: {LEN}\r\n\r\n{HALF}", CLOSE, REFUSED,
     IS_STREAM "it ended before its first part did", QUICK_S},
    {"MjpegPartOverTheBuffer", false, MJPEG_HEAD "\r\n--frame\r\n\r\n{BODY}\r\n--frame\r\n",
     STALL, REFUSED, IS_STREAM "its first part does not end within the picture buffer of 2 MiB",
     QUICK_S, MAX_FETCHED + 1},
    {"MjpegPartLengthOverTheBuffer", false,
     MJPEG_HEAD "\r\n--frame\r\nContent-Length: 3000000\r\n\r\n{BODY}", STALL, REFUSED,
     IS_STREAM "its first part does not end within the picture buffer of 2 MiB", QUICK_S,
     MAX_FETCHED},
    {"MjpegPartLengthUnreadable", false,
     MJPEG_HEAD "\r\n--frame\r\nContent-Length: 12ab\r\n\r\n{BODY}", STALL, REFUSED,
     IS_STREAM "its first part's Content-Length cannot be read", QUICK_S},
    {"MjpegWithoutBoundary", false, OK_HEAD_OF("multipart/x-mixed-replace") "\r\n{PARTS:3}", STALL,
     REFUSED, IS_STREAM "it names no boundary", QUICK_S},
    {"MjpegClosedBeforeAnyPart", false, MJPEG_HEAD "\r\n--frame--\r\n", STALL, REFUSED,
     IS_STREAM "it closed before its first part", QUICK_S},
    // Chunked.
    {"ChunkedRight", false, CHUNKED_HEAD "{CHUNKS}0\r\n\r\n", KEEP, BODY, "", QUICK_S},
    {"ChunkedWithTrailer", false, CHUNKED_HEAD "{CHUNKS}0\r\nX-Checksum: 1234\r\n\r\n", KEEP,
     BODY, "", QUICK_S},
    {"ChunkSizeNotHex", false, CHUNKED_HEAD "zz\r\n{BODY}\r\n0\r\n\r\n", CLOSE, REFUSED,
     "chunked-encoding", QUICK_S},
    {"ChunkSizeOverflows", false, CHUNKED_HEAD "FFFFFFFFFFFFFFFFFF\r\n{BODY}\r\n0\r\n\r\n", CLOSE,
     REFUSED, "chunked-encoding", QUICK_S},
    {"LastChunkMissing", false, CHUNKED_HEAD "{CHUNKS}", CLOSE, REFUSED, CURL_CODE "18", QUICK_S},
    // Codings nobody asked for.
    {"GzipUnasked", false, LENGTH_HEAD "Content-Encoding: gzip\r\n\r\n{BODY}", KEEP, REFUSED,
     "encoding \"gzip\" was not asked for", QUICK_S},
    // Headers.
    {"HeaderFloodUnderTheCap", false, OK_HEAD "{FLOOD:2000}Content-Length: {LEN}\r\n\r\n{BODY}",
     KEEP, BODY, "", QUICK_S},
    {"HeaderFloodOverTheCap", false, OK_HEAD "{FLOOD:40000}Content-Length: {LEN}\r\n\r\n{BODY}",
     CLOSE, REFUSED, "Too large response headers", QUICK_S},
    {"OneHugeHeaderLine", false, OK_HEAD "X-Long: {FILL:400000}\r\nContent-Length: {LEN}\r\n\r\n{BODY}",
     CLOSE, REFUSED, CURL_CODE "27", QUICK_S},
    {"HeaderCutByClose", false, OK_HEAD "Content-Len", CLOSE, REFUSED,
     "The answer's header is incomplete.", QUICK_S},
    {"NoStatusLine", false, "picture follows\r\n\r\n{BODY}", CLOSE, REFUSED, "HTTP/0.9", QUICK_S},
    {"BareLineFeeds", false, "HTTP/1.1 200 OK\nContent-Length: {LEN}\n\n{BODY}", KEEP, BODY, "",
     QUICK_S},
    // Interim answers.
    {"ContinueThenPicture", false, "{INTERIM:1}" LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "", QUICK_S},
    {"EarlyHintsThenPicture", false,
     "HTTP/1.1 103 Early Hints\r\nLink: </x.css>\r\n\r\n" LENGTH_HEAD "\r\n{BODY}", KEEP, BODY,
     "", QUICK_S},
    {"ManyInterimsThenPicture", false, "{INTERIM:200}" LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "",
     QUICK_S},
    {"InterimOnlyThenClose", false, "{INTERIM:3}", CLOSE, REFUSED, CURL_CODE "52",
     QUICK_S},
    // Redirects are not followed.
    {"RedirectToAPicture", false, "HTTP/1.1 302 Found\r\nLocation: /next.jpg\r\nContent-Length: 0\r\n\r\n",
     KEEP, REFUSED, REFUSED_STATUS "302", QUICK_S, PICTURE_BYTES, "", "",
     1, 1},
    {"RedirectToAFile", false,
     "HTTP/1.1 301 Moved\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n", KEEP,
     REFUSED, REFUSED_STATUS "301", QUICK_S},
    // Statuses.
    {"ServerError", false, "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", KEEP, REFUSED,
     REFUSED_STATUS "500", QUICK_S},
    {"UnknownStatus", false, "HTTP/1.1 999 What\r\nContent-Length: {LEN}\r\n\r\n{BODY}", KEEP,
     REFUSED, REFUSED_STATUS "999", QUICK_S},
    // Authentication that never ends.
    {"BasicAlwaysRefused", false,
     "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n", KEEP,
     REFUSED, REFUSED_STATUS "401", QUICK_S, PICTURE_BYTES, "admin:pw", "", 1, 2},
    {"DigestAlwaysStale", false,
     "HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", nonce=\"n1\", "
     "stale=true\r\nContent-Length: 0\r\n\r\n",
     KEEP, REFUSED, "kept asking for credentials", QUICK_S, PICTURE_BYTES, "admin:pw", "", 1, 3},
    // Schemes other than HTTP(S): nothing goes out.
    {"SchemeRtsp", false, LENGTH_HEAD "\r\n{BODY}", KEEP, REFUSED, "not supported", QUICK_S,
     PICTURE_BYTES, "", "rtsp://127.0.0.1:{PORT}/cam.jpg", 1, 0},
    {"SchemeFtp", false, LENGTH_HEAD "\r\n{BODY}", KEEP, REFUSED, "not supported", QUICK_S,
     PICTURE_BYTES, "", "ftp://127.0.0.1:{PORT}/cam.jpg", 1, 0},
    {"SchemeFile", false, LENGTH_HEAD "\r\n{BODY}", KEEP, REFUSED, "not supported", QUICK_S,
     PICTURE_BYTES, "", "file:///etc/passwd", 1, 0},
    // Slow cameras: under the stall bound they give their picture...
    {"DripUnderTheStallBound", false, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "", QUICK_S + 4.0,
     PICTURE_BYTES, "", "", 1, -1, -1, 1000, 2000},
    {"HeaderAndBodyDrip", false, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "", QUICK_S + 1.5, 100, "",
     "", 1, -1, -1, 100, 10},
    // ...and silent ones end at the stall bound, counted from the last byte.
    // The line says where the answer stopped.
    {"SilentAfterTheRequest", false, "", STALL, REFUSED, SILENCE "no answer came" OVER_NEW,
     STALL_S},
    {"SilentAfterHalfTheBody", false, LENGTH_HEAD "\r\n{HALF}", STALL, REFUSED,
     SILENCE "the answer (HTTP status 200) stopped after 3894 of 7788 body bytes" OVER_NEW,
     STALL_S},
    {"SilentAfterAMebibyte", false, LENGTH_HEAD "\r\n{BYTES:0:1048576}", STALL, REFUSED,
     SILENCE "the answer (HTTP status 200) stopped after 1048576 of 2097152 body bytes" OVER_NEW,
     STALL_S, MAX_FETCHED},
    // TLS: what the camera's TLS sends between answers leaves the kept
    // connection kept; bytes of its own spoil it.
    {"TlsPicture", true, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "", QUICK_S},
    {"TlsTicketAfterEachAnswer", true, LENGTH_HEAD "\r\n{BODY}", TICKET, BODY, "", QUICK_S,
     PICTURE_BYTES, "", "", 10, 10, 1},
    {"TlsKeyUpdateAfterEachAnswer", true, LENGTH_HEAD "\r\n{BODY}", KEY_UPDATE, BODY, "", QUICK_S,
     PICTURE_BYTES, "", "", 10, 10, 1},
    {"TlsBytesPastTheLength", true, LENGTH_HEAD "\r\n{BODY}STRAY BYTES", KEEP, BODY, "", QUICK_S,
     PICTURE_BYTES, "", "", 3},
    {"MebibytesPastTheLength", false, LENGTH_HEAD "\r\n{BODY}{FILL:2097152}", KEEP, BODY, "",
     QUICK_S},
    {"TlsMebibytesPastTheLength", true, LENGTH_HEAD "\r\n{BODY}{FILL:2097152}", KEEP, BODY, "",
     QUICK_S},
    {"PlainRequestToTheTlsPort", true, LENGTH_HEAD "\r\n{BODY}", CLOSE, REFUSED, CURL_CODE "56",
     QUICK_S, PICTURE_BYTES, "", "http://127.0.0.1:{PORT}/cam.jpg", 1,
     0},
    // Kept connections that die at the next request, as many cameras close
    // them: every picture comes, the request going once more over a new
    // connection each time (libcurl's own tries stop after 5 in a row).
    {"ClosesEachKeptConnectionAtTheNextRequest", false, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "",
     QUICK_S, PICTURE_BYTES, "", "", 40, 79, 40, 0, 1, 1, CLOSE},
    {"ResetsEachKeptConnectionAtTheNextRequest", false, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY, "",
     QUICK_S, PICTURE_BYTES, "", "", 40, 79, 40, 0, 1, 1, RESET},
    {"TlsClosesEachKeptConnectionAtTheNextRequest", true, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY,
     "", QUICK_S, PICTURE_BYTES, "", "", 40, 79, 40, 0, 1, 1, CLOSE},
    {"TlsResetsEachKeptConnectionAtTheNextRequest", true, LENGTH_HEAD "\r\n{BODY}", KEEP, BODY,
     "", QUICK_S, PICTURE_BYTES, "", "", 40, 79, 40, 0, 1, 1, RESET},
    // A header a byte at a time: libcurl shows whole header lines only, and
    // a line that takes 20 s is silence, over TLS too, where each byte is a
    // record of its own (a record is no header line).
    {"TlsHeaderAByteAtATime", true, LONG_HEAD "\r\n{BODY}", KEEP, REFUSED, SILENCE, STALL_S, 10,
     "", "", 1, -1, -1, 500, 1},
    {"HeaderAByteAtATime", false, LONG_HEAD "\r\n{BODY}", KEEP, REFUSED, SILENCE, STALL_S, 10, "",
     "", 1, -1, -1, 500, 1},
};

// The row's name in gtest's messages, not its bytes.
void PrintTo(const tagRow& stRow, std::ostream* pOut) { *pOut << stRow.pcName; }

std::string replaced(std::string strText, const std::string& strFrom, const std::string& strTo) {
  for (size_t uAt = 0; (uAt = strText.find(strFrom, uAt)) != std::string::npos;
       uAt += strTo.size()) {
    strText.replace(uAt, strFrom.size(), strTo);
  }
  return strText;
}

std::string chunked(const std::string& strBody) {
  std::string strOut;
  char acSize[16];
  for (size_t uAt = 0; uAt < strBody.size(); uAt += 1000) {
    const std::string strChunk = strBody.substr(uAt, 1000);
    snprintf(acSize, sizeof(acSize), "%zx\r\n", strChunk.size());
    strOut += acSize + strChunk + "\r\n";
  }
  return strOut;
}

// A part of the stream of boundary "frame".
std::string partOf(const std::string& strBody, bool bLength) {
  return "--frame\r\nContent-Type: image/png\r\n" +
         (bLength ? "Content-Length: " + std::to_string(strBody.size()) + "\r\n" : "") + "\r\n" +
         strBody + "\r\n";
}

// The row's answer, each token spelt out; *pvecPauses receives where the
// camera waits (between a stream's parts).
std::string answerOf(const tagRow& stRow, const std::string& strBody,
                     std::vector<size_t>* pvecPauses) {
  std::string strOut;
  const std::string strText = stRow.pcAnswer;
  for (size_t uAt = 0; uAt < strText.size();) {
    const size_t uOpen = strText.find('{', uAt);
    strOut += strText.substr(uAt, uOpen - uAt);
    if (uOpen == std::string::npos) break;
    const size_t uClose = strText.find('}', uOpen);
    const std::string strToken = strText.substr(uOpen + 1, uClose - uOpen - 1);
    // NAME or NAME:A or NAME:A:B.
    const size_t uColon = strToken.find(':');
    const std::string strName = strToken.substr(0, uColon);
    std::vector<size_t> vecArgs;
    for (size_t uArgAt = uColon; uArgAt != std::string::npos;) {
      const size_t uNext = strToken.find(':', uArgAt + 1);
      vecArgs.push_back(std::stoul(strToken.substr(uArgAt + 1, uNext - uArgAt - 1)));
      uArgAt = uNext;
    }
    const size_t uArg = vecArgs.empty() ? 0 : vecArgs[0];
    if (strName == "LEN") {
      strOut += std::to_string(strBody.size());
    } else if (strName == "BODY") {
      strOut += strBody;
    } else if (strName == "HALF") {
      strOut += strBody.substr(0, strBody.size() / 2);
    } else if (strName == "BYTES" && vecArgs.size() == 2) {
      strOut += strBody.substr(vecArgs[0], vecArgs[1] - vecArgs[0]);
    } else if (strName == "CHUNKS") {
      strOut += chunked(strBody);
    } else if (strName == "FLOOD") {
      for (size_t i = 0; i < uArg; ++i) strOut += "X-Flood-" + std::to_string(i) + ": flood\r\n";
    } else if (strName == "FILL") {
      strOut += std::string(uArg, 'a');
    } else if (strName == "PARTS" || strName == "BARE_PARTS") {
      for (size_t i = 0; i < uArg; ++i) {
        if (i > 0) pvecPauses->push_back(strOut.size());
        strOut += partOf(strBody, strName == "PARTS");
      }
    } else if (strName == "INTERIM") {
      for (size_t i = 0; i < uArg; ++i) strOut += "HTTP/1.1 100 Continue\r\n\r\n";
    } else {
      ADD_FAILURE() << "unknown token " << strToken;
    }
    uAt = uClose + 1;
  }
  return strOut;
}

// The camera's good picture, on every path that starts with /next.
const std::string& nextPicture() {
  static const std::string s_strPicture = pictest::makePicture(6000, 77);
  return s_strPicture;
}

class HostileFixture : public camtest::TlsCameraTest {
 protected:
  // One fetch, its lines alone in the log, that must end within dBoundS
  // (plus the slack); true when a picture came.
  bool fetchWithin(const std::string& strUrl, double dBoundS) {
    m_oLog.clear();
    const auto tpStart = std::chrono::steady_clock::now();
    const bool bPicture = fetch(strUrl);
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
    EXPECT_LT(dSeconds, dBoundS + BOUND_SLACK_S)
        << "the fetch outlasted its bound of " << dBoundS << " s";
    RecordProperty("fetch_ms", std::to_string(static_cast<long>(dSeconds * 1000.0)));
    return bPicture;
  }

  // The fetch gave no picture, and a line of it holds pcReason.
  void expectRefused(bool bPicture, const char* pcReason) {
    EXPECT_FALSE(bPicture) << "a picture of " << m_oReader.pictures().back().size()
                           << " bytes where none was due\n"
                           << m_oLog.dump();
    EXPECT_GT(m_oLog.countText(pcReason), 0u)
        << "no line says \"" << pcReason << "\"\n"
        << m_oLog.dump();
  }
};

class HostileCamera : public HostileFixture, public ::testing::WithParamInterface<tagRow> {};

TEST_P(HostileCamera, GivesThePromiseAndLeavesThePortRight) {
  const tagRow& stRow = GetParam();
  const std::string strBody = pictest::makePicture(stRow.ulBodyBytes, 25);
  std::vector<size_t> vecPauses;
  const std::string strAnswer = answerOf(stRow, strBody, &vecPauses);
  std::atomic<int> iRowRequests{0};
  std::mutex oAnsweredMutex;
  std::map<int, int> mapAnswered;  // the row's requests answered, by connection
  zqtest::CRawCamera oCamera(
      [&](int iConnection, int, const std::string& strRequest) {
        if (strRequest.rfind("GET /next", 0) == 0) {
          return zqtest::tagRawAnswer{zqtest::rawAnswer(nextPicture()), ERawAfter::KEEP};
        }
        ++iRowRequests;
        if (stRow.iAnswersPerConnection > 0) {
          std::lock_guard<std::mutex> oLock(oAnsweredMutex);
          if (mapAnswered[iConnection]++ >= stRow.iAnswersPerConnection) {
            return zqtest::tagRawAnswer{"", stRow.enAtNext};
          }
        }
        return zqtest::tagRawAnswer{strAnswer, stRow.enAfter, stRow.ulDripMs,
                                    vecPauses.empty() ? stRow.ulDripBytes : 1, vecPauses};
      },
      stRow.bTls ? certStem("good") : "");
  std::string strUrl = stRow.pcUrl[0] == '\0'
                           ? oCamera.url("/cam.jpg")
                           : replaced(stRow.pcUrl, "{PORT}", std::to_string(oCamera.port()));
  if (stRow.pcUserInfo[0] != '\0') {
    strUrl.insert(strUrl.find("://") + 3, std::string(stRow.pcUserInfo) + "@");
  }

  for (int iFetch = 0; iFetch < stRow.iFetches; ++iFetch) {
    SCOPED_TRACE("fetch " + std::to_string(iFetch + 1));
    const bool bPicture = fetchWithin(strUrl, stRow.dBoundS);
    if (stRow.enWant == EnWant::kRefused) {
      expectRefused(bPicture, stRow.pcReason);
      EXPECT_GT(m_oLog.countText("failed to get one picture from"), 0u) << m_oLog.dump();
      // One transfer-failure line for the host to count, whatever the fault.
      const std::vector<std::string> vecFailures = transferFailures();
      EXPECT_EQ(vecFailures.size(), 1u) << m_oLog.dump();
      for (const std::string& strFailure : vecFailures) {
        EXPECT_NE(strFailure.find(CURL_CODE), std::string::npos) << strFailure;
      }
    } else {
      ASSERT_TRUE(bPicture) << "no picture\n" << m_oLog.dump();
      const std::string strWant =
          stRow.enWant == EnWant::kBody ? strBody : strBody.substr(0, strBody.size() / 2);
      const std::string& strGot = m_oReader.pictures().back();
      EXPECT_EQ(strGot.size(), strWant.size()) << m_oLog.dump();
      EXPECT_TRUE(zqtest::samePicture(strGot, strWant)) << "the picture is not the body";
    }
  }
  // A stream that goes on after its first part: the module closed the
  // connection, so the camera's next parts find it gone.
  if (strstr(stRow.pcAnswer, "PARTS:") != nullptr && stRow.enWant == EnWant::kBody &&
      stRow.ulDripMs <= 100) {
    const auto tpGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (oCamera.cutOff() == 0 && std::chrono::steady_clock::now() < tpGiveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(oCamera.cutOff(), 0) << "the stream's connection was still open after 5 s";
  }
  if (stRow.iMaxRequests >= 0) {
    EXPECT_LE(iRowRequests.load(), stRow.iMaxRequests) << "the camera was asked too often";
  }
  if (stRow.iMaxConnections >= 0) {
    EXPECT_LE(oCamera.connections(), stRow.iMaxConnections)
        << "connections for " << stRow.iFetches << " pictures";
  }
  // The next picture on the port, from the same camera, is right.
  m_oLog.clear();
  ASSERT_TRUE(fetch(oCamera.url("/next.jpg"))) << "no next picture\n" << m_oLog.dump();
  EXPECT_TRUE(m_oReader.pictures().back() == nextPicture())
      << "the next picture is not the camera's next answer";
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileCamera, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<tagRow>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

// HTTP/2 cameras (h2_camera.py, python3-h2 over TLS) that misbehave on a
// kept connection: the request goes once more over a new connection, and
// a connection over which a fetch failed is not used again.
struct tagHttp2Row {
  const char* pcName;
  const char* pcNext;   // h2_camera.py's --next
  const char* pcAfter;  // its --after
  const char* pcWant;   // per fetch: P a picture, X none
  double dBoundS;       // each fetch ends within this (plus the slack)
  int iMaxConnections;
};

const tagHttp2Row HTTP2_ROWS[] = {
    {"Http2ClosesEachKeptConnectionAtTheNextRequest", "close", "none",
     "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", QUICK_S, 40},
    // The camera's TCP takes each request: the second waits out the silence
    // bound (the PINGs after each answer are no answer), and from then on
    // every fetch takes a new connection.
    {"Http2IgnoresRequestsAfterTheFirst", "ignore", "none", "PXPP", STALL_S, 3},
    {"Http2IgnoresRequestsAfterTheFirstWithPings", "ignore", "ping", "PXPP", STALL_S, 3},
    {"Http2StalledBodyThenNewConnection", "stall-once", "none", "PXPP", STALL_S, 2},
};

void PrintTo(const tagHttp2Row& stRow, std::ostream* pOut) { *pOut << stRow.pcName; }

// HTTP/2 cameras (python3-h2) that send the picture's header and half its
// body, then end the stream with RST_STREAM where END_STREAM belongs: one
// row per error code of RFC 9113, section 7, without content-length, and
// NO_ERROR with it. libcurl reports every reset but NO_ERROR; a stream
// that RST_STREAM(NO_ERROR) ends without content-length looks to its
// caller exactly like one that END_STREAM ended (no error, no line of its
// own), so that row gives the cut picture, as a plain HTTP close does.
struct tagHttp2ResetRow {
  const char* pcName;
  int iReset;
  bool bLength;
  EnWant enWant;
  const char* pcReason;
  int iStreamParts = 0;  // above 0: an MJPEG stream of that many parts instead
};

#define NOT_CLEAN(name, code) "HTTP/2 stream 1 was not closed cleanly: " name " (err " code ")"

const tagHttp2ResetRow HTTP2_RESET_ROWS[] = {
    {"Http2NoErrorWithLength", 0, true, REFUSED, "bytes remaining to read"},
    {"Http2NoErrorWithoutLengthIsUndetectable", 0, false, HALF, ""},
    {"Http2ProtocolError", 1, false, REFUSED, NOT_CLEAN("PROTOCOL_ERROR", "1")},
    {"Http2InternalError", 2, false, REFUSED, NOT_CLEAN("INTERNAL_ERROR", "2")},
    {"Http2FlowControlError", 3, false, REFUSED, NOT_CLEAN("FLOW_CONTROL_ERROR", "3")},
    {"Http2SettingsTimeout", 4, false, REFUSED, NOT_CLEAN("SETTINGS_TIMEOUT", "4")},
    {"Http2StreamClosed", 5, false, REFUSED, NOT_CLEAN("STREAM_CLOSED", "5")},
    {"Http2FrameSizeError", 6, false, REFUSED, NOT_CLEAN("FRAME_SIZE_ERROR", "6")},
    // libcurl asks once more on a new connection, which is reset too.
    {"Http2RefusedStream", 7, false, REFUSED, CURL_CODE "56"},
    {"Http2Cancel", 8, false, REFUSED, NOT_CLEAN("CANCEL", "8")},
    {"Http2CompressionError", 9, false, REFUSED, NOT_CLEAN("COMPRESSION_ERROR", "9")},
    {"Http2ConnectError", 10, false, REFUSED, NOT_CLEAN("CONNECT_ERROR", "10")},
    {"Http2EnhanceYourCalm", 11, false, REFUSED, NOT_CLEAN("ENHANCE_YOUR_CALM", "11")},
    {"Http2InadequateSecurity", 12, false, REFUSED, NOT_CLEAN("INADEQUATE_SECURITY", "12")},
    // libcurl asks again over HTTP/1.1, which this camera does not speak.
    {"Http2Http11Required", 13, false, REFUSED, "Received HTTP/0.9 when not allowed"},
    // An MJPEG stream over HTTP/2: the first part, then the module resets
    // the stream (the connection stays for the next picture).
    {"Http2MjpegFirstPart", -1, true, BODY, "", 50},
};

void PrintTo(const tagHttp2ResetRow& stRow, std::ostream* pOut) { *pOut << stRow.pcName; }

class Http2HostileCamera : public HostileFixture,
                           public ::testing::WithParamInterface<tagHttp2Row> {};

TEST_P(Http2HostileCamera, GivesThePromiseAndLeavesThePortRight) {
  const tagHttp2Row& stRow = GetParam();
  std::string strDir = "/tmp/zq-h2-hostile-XXXXXX";
  ASSERT_NE(mkdtemp(&strDir[0]), nullptr);
  const std::string strPicture = pictest::makePicture(PICTURE_BYTES, 31);
  std::ofstream(strDir + "/picture", std::ios::binary) << strPicture;
  zqtest::tagChildServer stCamera = zqtest::startPythonServer(
      {"/usr/bin/python3", "-u", ZQ_TEST_SUPPORT_DIR "/h2_camera.py", "--events",
       strDir + "/events", "--picture", strDir + "/picture", "--cert", certStem("good") + ".pem",
       "--key", certStem("good") + ".key", "--after", stRow.pcAfter, "--next", stRow.pcNext});
  const std::string strUrl = "https://127.0.0.1:" + std::to_string(stCamera.iPort) + "/snap";
  for (size_t uFetch = 0; stRow.pcWant[uFetch] != '\0'; ++uFetch) {
    SCOPED_TRACE("fetch " + std::to_string(uFetch + 1));
    const bool bPicture = fetchWithin(strUrl, stRow.dBoundS);
    if (stRow.pcWant[uFetch] == 'P') {
      ASSERT_TRUE(bPicture) << "no picture\n" << m_oLog.dump();
      EXPECT_TRUE(m_oReader.pictures().back() == strPicture) << "the picture is not the body";
      EXPECT_EQ(m_oLog.countText("; HTTP 2;"), 1u) << m_oLog.dump();
    } else {
      EXPECT_FALSE(bPicture) << m_oLog.dump();
      EXPECT_EQ(transferFailures().size(), 1u) << m_oLog.dump();
    }
  }
  zqtest::stopChildServer(stCamera);
  std::ifstream oEvents(strDir + "/events");
  int iConnections = 0;
  for (std::string strLine; std::getline(oEvents, strLine);) {
    iConnections += strLine.rfind("accept ", 0) == 0;
  }
  EXPECT_LE(iConnections, stRow.iMaxConnections);
  std::error_code oIgnored;
  std::filesystem::remove_all(strDir, oIgnored);
}

class Http2ResetCamera : public HostileFixture,
                           public ::testing::WithParamInterface<tagHttp2ResetRow> {};

TEST_P(Http2ResetCamera, GivesThePromiseAndLeavesThePortRight) {
  const tagHttp2ResetRow& stRow = GetParam();
  const std::string strBody = pictest::makePicture(PICTURE_BYTES, 26);
  std::string strDir = (std::filesystem::temp_directory_path() / "zq-h2-hostile-XXXXXX").string();
  ASSERT_NE(mkdtemp(&strDir[0]), nullptr);
  std::ofstream(strDir + "/picture", std::ios::binary) << strBody;
  std::vector<std::string> vecArgs = {"/usr/bin/python3", "-u", ZQ_TEST_SUPPORT_DIR "/h2_camera.py",
                                      "--events", strDir + "/events", "--picture",
                                      strDir + "/picture", "--cert", certStem("good") + ".pem",
                                      "--key", certStem("good") + ".key", "--lifetime", "120"};
  if (stRow.iStreamParts > 0) {
    vecArgs.insert(vecArgs.end(), {"--stream-parts", std::to_string(stRow.iStreamParts)});
  } else {
    vecArgs.insert(vecArgs.end(), {"--reset", std::to_string(stRow.iReset)});
  }
  if (!stRow.bLength) vecArgs.push_back("--no-length");
  zqtest::tagChildServer stCamera = zqtest::startPythonServer(vecArgs);
  const std::string strUrl = "https://127.0.0.1:" + std::to_string(stCamera.iPort);

  m_oLog.clear();
  const auto tpStart = std::chrono::steady_clock::now();
  const bool bPicture = fetch(strUrl + "/cam.jpg");
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
  RecordProperty("fetch_ms", std::to_string(static_cast<long>(dSeconds * 1000.0)));
  EXPECT_LT(dSeconds, QUICK_S + BOUND_SLACK_S) << "the fetch outlasted its bound";
  EXPECT_GT(m_oLog.countText("; HTTP 2;"), 0u) << "not over HTTP/2\n" << m_oLog.dump();
  if (stRow.enWant == EnWant::kRefused) {
    expectRefused(bPicture, stRow.pcReason);
  } else if (stRow.enWant == EnWant::kBody) {
    ASSERT_TRUE(bPicture) << "no picture\n" << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == strBody) << "the picture is not the first part";
    EXPECT_GT(m_oLog.countText("; stream first part"), 0u) << m_oLog.dump();
  } else {
    ASSERT_TRUE(bPicture) << "no picture\n" << m_oLog.dump();
    EXPECT_TRUE(m_oReader.pictures().back() == strBody.substr(0, strBody.size() / 2))
        << "the picture is not the body's first half";
  }
  m_oLog.clear();
  EXPECT_TRUE(fetch(strUrl + "/next.jpg")) << "no next picture\n" << m_oLog.dump();
  EXPECT_TRUE(m_oReader.pictures().back() == strBody) << "the next picture is not the body";
  zqtest::stopChildServer(stCamera);
  std::error_code oIgnored;
  std::filesystem::remove_all(strDir, oIgnored);
}

INSTANTIATE_TEST_SUITE_P(Rows, Http2HostileCamera, ::testing::ValuesIn(HTTP2_ROWS),
                         [](const ::testing::TestParamInfo<tagHttp2Row>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

INSTANTIATE_TEST_SUITE_P(Rows, Http2ResetCamera, ::testing::ValuesIn(HTTP2_RESET_ROWS),
                         [](const ::testing::TestParamInfo<tagHttp2ResetRow>& stInfo) {
                           return std::string(stInfo.param.pcName);
                         });

}  // namespace
