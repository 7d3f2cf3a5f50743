// The first part of a multipart/x-mixed-replace answer: the MJPEG stream
// that many cameras serve as their only picture URL. Such an answer never
// ends by itself (a part follows a part for as long as the connection
// stays), so the fetcher takes the first part as the picture as soon as it
// is complete and stops the transfer there.
//
// The body, as RFC 2046 5.1.1 frames it (a camera may write bare LF for
// CRLF):
//
//   preamble CRLF "--" boundary CRLF
//   part header lines CRLF
//   part body (its own Content-Length bytes, else up to the next delimiter)
//   CRLF "--" boundary ...
//
// Cameras are lenient with the boundary parameter: many declare
// boundary=--myboundary and write "--myboundary" as the delimiter, others
// "----myboundary". The first delimiter line decides which of the two the
// stream uses; a line that only begins with it ("--frameEXTRA") is none.
// A part whose header has an unreadable or doubled Content-Length, or
// whose header or preamble does not end within the bytes the buffer holds,
// cannot be framed.
//
// A part without a Content-Length ends at a delimiter line: the delimiter,
// then only blanks or "--" up to the line's end; a longer one
// ("--frameX") is part of the data. A JPEG or PNG there ends only where
// its own format ends too (picture_format.h): the delimiter's text inside
// a picture's data is no end of it.
#ifndef ZQ_SOURCE_MULTIPART_ANSWER_H_
#define ZQ_SOURCE_MULTIPART_ANSWER_H_

#include <stddef.h>
#include <stdint.h>

// RFC 2046 5.1.1: a boundary has 1 to 70 characters.
constexpr size_t MULTIPART_MAX_BOUNDARY = 70;

enum class EPartProgress {
  MORE,        // the first part is not complete yet
  COMPLETE,    // the first part's body is uBodyBegin to uBodyEnd
  UNFRAMABLE,  // the stream's framing cannot be read (acWhy says why)
};

// The reading of one answer's first part; zeroed before each transfer.
struct tagFirstPart {
  bool bActive;  // the answer is a multipart/x-mixed-replace stream
  char acBoundary[MULTIPART_MAX_BOUNDARY + 1];
  size_t uBoundary;
  // "--" + boundary, or the boundary itself, once the first delimiter came.
  char acDelimiter[MULTIPART_MAX_BOUNDARY + 3];
  size_t uDelimiter;
  size_t uLineStart;  // where the line being read starts
  size_t uScanned;    // body bytes already searched for the awaited end
  bool bInHeader;     // the first delimiter came; the part's header is read
  bool bInBody;       // the part's header ended at uBodyBegin
  size_t uBodyBegin;
  bool bHasLength;    // the part's header has a Content-Length
  uint64_t ullLength;
  size_t uBodyEnd;
  EPartProgress enProgress;
  const char* pcWhy;  // for UNFRAMABLE: a fixed text
};

// A Content-Length value: digits only, below 2^63 (libcurl's curl_off_t).
bool readContentLength(const char* pcItem, size_t uLength, uint64_t* pullValue);

// Reads the value of an answer's Content-Type. True when it is
// multipart/x-mixed-replace (parameters in any order, names and the type
// in any case, the boundary quoted or not): stFirst is then active with
// the boundary, or UNFRAMABLE when the boundary is missing or too long.
bool startFirstPart(tagFirstPart& stFirst, const char* pcValue, size_t uValue);

// The body's opening read for a stream where the answer's type says
// nothing of one: at most this many bytes.
constexpr size_t STREAM_OPENING_BYTES = 256;

enum class EStreamOpening { MORE, STREAM, NO_STREAM };

// Reads the first uOpening bytes of a body whose type says nothing: a
// stream when they open with a delimiter line ("--" and a boundary of 1
// to 70 characters, after any blank lines) and a part header line
// ("Name: value"). stFirst is then active with that boundary. MORE while
// the bytes do not tell yet.
EStreamOpening readStreamOpening(tagFirstPart& stFirst, const char* pcOpening, size_t uOpening);

// Once the part's header has ended: moves the stored bytes of its body to
// the start of pcBody, so that the delimiter and the header take no room
// from the picture. The bytes stored afterwards; uStored when there was
// nothing to move.
size_t dropPartHead(tagFirstPart& stFirst, char* pcBody, size_t uStored);

// Reads on in the body's first uStored bytes (the same bytes as at the
// last call, and more). Nothing is moved or stored; the body stays where
// it is.
EPartProgress readFirstPart(tagFirstPart& stFirst, const char* pcBody, size_t uStored);

#endif  // ZQ_SOURCE_MULTIPART_ANSWER_H_
