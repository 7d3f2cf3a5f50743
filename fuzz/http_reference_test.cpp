// The raw-answer target's reference reading, on answers whose reading is
// known: if it were wrong, that target would judge the module against a
// wrong answer.
#include <gtest/gtest.h>

#include <string>

#include "http_reference.h"

namespace {

using zqfuzz::EnEnding;
using zqfuzz::EnVerdict;

// The longest body that is a picture, in these cases.
constexpr size_t LIMIT = 16;
// A stream's buffer holds its first part's header too.
constexpr size_t STREAM_LIMIT = 48;

// One row of the table below. The rows are filled by position, so the field order is part of every
// row: a new field belongs at the end, with a default, or the existing rows change meaning.
struct tagCase {
  const char* pcName;
  // Written from plain literals, which end at their first NUL: a row with a NUL byte in its answer
  // would need a string built with an explicit length.
  std::string strRaw;
  EnEnding enEnding;
  EnVerdict enVerdict;
  // Compared only where the expected verdict promises a body; the other rows leave it empty.
  std::string strBody;
  // Rows that leave this out get 16. The stream rows pass 48, because a part's header counts too:
  // "Content-Length: 3" with its CRLF and the blank line is 21 bytes, over 16 before any of "abc".
  size_t uLimit = LIMIT;
};

// The status line alone, so each row still has to add its own blank line: OK + "\r\nbody" is an
// answer without header fields. It is a std::string so that + joins it to a literal.
const std::string OK = "HTTP/1.1 200 OK\r\n";
// Ends with the blank line that closes the answer's header, so what a row appends is already body
// and starts at the delimiter, "--b" for this boundary.
const std::string STREAM = "Content-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n";

TEST(HttpReference, ReadsWellFormedAnswersAndLeavesLooseOnesUnjudged) {
  // The ending matters as much as the bytes. A complete 5-byte body is a picture after a close,
  // but kWholeOrNothing after a reset, which may lose bytes on the way. Without a length or chunks
  // only the close marks the end, so the same "body" gives nothing when the connection stays open
  // or is reset. Chunk sizes are hexadecimal: 3 and A give 3 + 10 = 13 bytes, "hello, world!",
  // within 16, while 11 means 17 and passes the limit.
  const tagCase astCases[] = {
      {"length", OK + "Content-Length: 5\r\n\r\nhelloEXTRA", EnEnding::kClose, EnVerdict::kPicture, "hello"},
      {"length kept alive", OK + "Content-Length: 5\r\n\r\nhello", EnEnding::kKeepAlive, EnVerdict::kPicture, "hello"},
      {"length then reset", OK + "Content-Length: 5\r\n\r\nhello", EnEnding::kReset, EnVerdict::kWholeOrNothing, "hello"},
      {"length cut", OK + "Content-Length: 6\r\n\r\nhello", EnEnding::kClose, EnVerdict::kNone, ""},
      {"length over the limit", OK + "Content-Length: 17\r\n\r\n", EnEnding::kClose, EnVerdict::kNone, ""},
      {"length not digits", OK + "Content-Length: 5x\r\n\r\nhello", EnEnding::kClose, EnVerdict::kUnjudged, ""},
      {"two lengths", OK + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nh", EnEnding::kClose, EnVerdict::kUnjudged, ""},
      {"encoding not asked for", OK + "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", EnEnding::kClose,
       EnVerdict::kNone, ""},
      {"encodings, one not asked for", OK + "Content-Encoding: identity, Br\r\n\r\nhello", EnEnding::kClose,
       EnVerdict::kNone, ""},
      {"identity encoding", OK + "Content-Encoding: Identity,\r\nContent-Length: 5\r\n\r\nhello", EnEnding::kClose,
       EnVerdict::kPicture, "hello"},
      {"chunked with trailer", OK + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\nA\r\nlo, world!\r\n0\r\nX: 1\r\n\r\n",
       EnEnding::kStall, EnVerdict::kPicture, "hello, world!"},
      {"chunked cut in data", OK + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", EnEnding::kClose, EnVerdict::kNone, ""},
      {"chunked without the last CRLF", OK + "Transfer-Encoding: chunked\r\n\r\n1\r\nh\r\n0\r\n", EnEnding::kClose,
       EnVerdict::kNone, ""},
      {"chunk extension", OK + "Transfer-Encoding: chunked\r\n\r\n1;x=y\r\nh\r\n0\r\n\r\n", EnEnding::kClose,
       EnVerdict::kUnjudged, ""},
      {"chunks over the limit", OK + "Transfer-Encoding: chunked\r\n\r\n11\r\n", EnEnding::kClose, EnVerdict::kNone, ""},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nbody", EnEnding::kClose, EnVerdict::kPicture, "body"},
      {"close-delimited, never closed", OK + "\r\nbody", EnEnding::kKeepAlive, EnVerdict::kNone, ""},
      {"close-delimited, reset", OK + "\r\nbody", EnEnding::kReset, EnVerdict::kNone, ""},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", EnEnding::kClose, EnVerdict::kNone, ""},
      // An empty answer holds no picture.
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", EnEnding::kStall, EnVerdict::kNone, ""},
      {"interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + OK + "\r\n", EnEnding::kClose, EnVerdict::kUnjudged, ""},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 1\n\nh", EnEnding::kClose, EnVerdict::kUnjudged, ""},
      {"cut in the header", OK + "Content-Le", EnEnding::kClose, EnVerdict::kNone, ""},
      {"cut in the status line", "HTTP/1.1 20", EnEnding::kClose, EnVerdict::kNone, ""},
      {"nothing at all", "", EnEnding::kClose, EnVerdict::kNone, ""},
      {"not HTTP", "ICY 200 OK\r\n\r\nbody", EnEnding::kClose, EnVerdict::kUnjudged, ""},
      {"partial content", "HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n\r\nh", EnEnding::kClose,
       EnVerdict::kNone, ""},
      {"range of a 200", OK + "Content-Range: bytes 0-0/2\r\nContent-Length: 1\r\n\r\nh", EnEnding::kClose,
       EnVerdict::kNone, ""},
      {"stream, part with a length", OK + STREAM + "--b\r\nContent-Length: 3\r\n\r\nabcdef", EnEnding::kStall,
       EnVerdict::kPicture, "abc", STREAM_LIMIT},
      {"stream, part up to the delimiter", OK + STREAM + "--b\r\nX: 1\r\n\r\nabc\r\n--b\r\n", EnEnding::kKeepAlive,
       EnVerdict::kPicture, "abc", STREAM_LIMIT},
      // The delimiter's line must end: "--bX" would be no delimiter.
      {"stream, reset after the part", OK + STREAM + "--b\r\n\r\nabc\r\n--b", EnEnding::kReset,
       EnVerdict::kNone, "", STREAM_LIMIT},
      {"stream, reset after the delimiter line", OK + STREAM + "--b\r\n\r\nabc\r\n--b\r\n", EnEnding::kReset,
       EnVerdict::kWholeOrNothing, "abc", STREAM_LIMIT},
      {"stream, a longer delimiter inside the part", OK + STREAM + "--b\r\n\r\nabc\r\n--bX\r\n", EnEnding::kClose,
       EnVerdict::kUnjudged, "", STREAM_LIMIT},
      {"close-delimited text page", OK + "Content-Type: text/html\r\n\r\n<html>", EnEnding::kClose,
       EnVerdict::kNone, ""},
      {"close-delimited JPEG", OK + "Content-Type: text/plain\r\n\r\n\xFF\xD8\xFF\xE0", EnEnding::kClose,
       EnVerdict::kWholeOrNothing, "\xFF\xD8\xFF\xE0"},
      {"stream, no second delimiter", OK + STREAM + "--b\r\n\r\nabc", EnEnding::kStall, EnVerdict::kNone, "", STREAM_LIMIT},
      {"stream, part past the limit", OK + STREAM + "--b\r\nContent-Length: 40\r\n\r\n", EnEnding::kClose,
       EnVerdict::kNone, "", STREAM_LIMIT},
      {"stream, no boundary", OK + "Content-Type: multipart/x-mixed-replace\r\n\r\n--b\r\n\r\na\r\n--b",
       EnEnding::kClose, EnVerdict::kNone, "", STREAM_LIMIT},
      {"stream, closed at once", OK + STREAM + "--b--\r\n", EnEnding::kClose, EnVerdict::kNone, "", STREAM_LIMIT},
      {"stream, bare LF before the delimiter", OK + STREAM + "--b\r\n\r\nabc\n--b\r\n", EnEnding::kClose,
       EnVerdict::kUnjudged, "", STREAM_LIMIT},
  };
  // The checks are EXPECT, not ASSERT, so a row that fails does not keep the later rows from
  // running.
  for (const tagCase& stCase : astCases) {
    // Adds the row's name to any failure up to the end of this pass; without it a failure would
    // not tell which row it came from.
    SCOPED_TRACE(stCase.pcName);
    const zqfuzz::tagReference stRef = zqfuzz::readAnswer(stCase.strRaw, stCase.enEnding, stCase.uLimit);
    // A scoped enum has no stream output, so the casts make a failure print readable numbers, in
    // declaration order: 0 is kPicture, 3 is kUnjudged.
    EXPECT_EQ(static_cast<int>(stRef.enVerdict), static_cast<int>(stCase.enVerdict)) << stRef.strWhy;
    // Chosen by the expected verdict, not the returned one, so a wrong verdict still gets its body
    // compared.
    if (stCase.enVerdict == EnVerdict::kPicture || stCase.enVerdict == EnVerdict::kWholeOrNothing) {
      EXPECT_EQ(stRef.strBody, stCase.strBody);
    }
  }
}

}  // namespace
