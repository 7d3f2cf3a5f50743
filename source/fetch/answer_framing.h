// The framing checks of the fetcher: whether an answer says clearly where
// its body ends, so that a cut or spliced body is never taken for a picture.
// libcurl reads header lines leniently: an unreadable Content-Length means
// "until the connection closes" to it, of two different lengths the last
// wins, and it hands an encoded body over as it came. So the fetcher reads
// the header lines itself, in libcurl's header callback, and stops the
// transfer at the first line it cannot trust:
//
// - a Content-Length that is not a number below 2^63 (RFC 9112 6.3: such
//   an answer cannot be framed);
// - Content-Length values that differ, in two headers or in one list
//   (identical repeats are allowed);
// - any Content-Encoding other than identity: the module asks for none;
// - status 206, or a Content-Range header in a successful answer: the
//   module never asks for a range, and part of a picture is no picture.
//
// Only the header block of a successful (2xx) answer is judged: an
// interim answer (1xx) and a login's 401 lead to the answer that counts,
// and libcurl handles them itself.
//
// An answer of type multipart/x-mixed-replace (a camera's MJPEG stream)
// gives its first part as the picture (multipart_answer.h): the write
// callback hands each chunk to storeStreamChunk, which stops the transfer
// once that part is complete, or when it cannot be framed within the
// buffer. A stream whose type says nothing of it (application/octet-stream
// or no type) is known by its body's first line, a delimiter, and the part
// header after it.
//
// After the transfer, an answer whose end its framing cannot vouch for
// (HTTP/1 without a length and not chunked, over plain HTTP or over TLS
// without the camera's close_notify, RFC 9112 9.8; HTTP/2 without a
// length, whose RST_STREAM(NO_ERROR) libcurl takes for an end) is judged
// by its picture's own end (picture_format.h): a cut JPEG or PNG gives no
// picture. Another format keeps the framing's word: over plain HTTP and
// HTTP/2 it is taken, over TLS without close_notify refused.
#ifndef ZQ_SOURCE_ANSWER_FRAMING_H_
#define ZQ_SOURCE_ANSWER_FRAMING_H_

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

#include "answer_content.h"
#include "fetch_report.h"
#include "multipart_answer.h"

// Why an answer was refused.
enum class EFramingFault {
  NONE,
  UNREADABLE_LENGTH,
  TWO_LENGTHS,
  ENCODING,
  NO_CLOSE_NOTIFY,
  PARTIAL_CONTENT,  // status 206
  CONTENT_RANGE,    // a Content-Range header in a successful answer
  TOO_LONG,         // a body longer than the buffer
  // A stream whose first part cannot be taken (pcWhy says why): its
  // framing cannot be read, it does not fit the buffer, it ended before
  // the first part did, or one of the fetch's bounds came first.
  STREAM,
  STREAM_TOO_LONG,
  STREAM_CUT,
  STREAM_TIMED_OUT,
  // A JPEG or PNG, where the framing cannot vouch for the end, that does
  // not end as its format does.
  CUT_PICTURE,
  ENDLESS,          // an answer without a length that went on past the buffer
  HEADER_TOO_LONG,  // libcurl ran out of room within a header block
};

// What the header lines of one transfer's answers said; reset before each
// transfer. The header callback's user data.
struct tagAnswerFraming {
  bool bHeaderEnded;  // the blank line of the last header block came
  bool bHttp1;        // the last status line is HTTP/1.x
  long lStatus;       // of the last status line
  bool bHasLength;    // the last block has a Content-Length
  uint64_t ullLength;
  bool bChunked;      // the last block has Transfer-Encoding chunked
  bool bCloseNotify;  // the TLS connection's close_notify came (tls_session.h)
  EFramingFault enFault;
  char acFirst[32];   // the values of the fault, as sent (outside text)
  char acSecond[32];
  const char* pcWhy;  // for the STREAM faults: a fixed text
  // The first part of a multipart/x-mixed-replace answer, when the last
  // block is one.
  tagFirstPart stFirst;
  // An answer whose type says nothing: whether its body's opening has
  // been read for a stream's delimiter.
  bool bOpeningRead;
  // What the last block's type and the body say (answer_content.h): the
  // refusals of an answer whose framing holds, which keep the connection.
  tagAnswerContent stContent;
};

// libcurl's header callback: reads each complete header line into the
// tagAnswerFraming in pUserData. The blank line that ends a header block
// sets bHeaderEnded; a status line starts a new block (after a 1xx or a
// 401) and clears it. libcurl ends a transfer without error when the server
// closes in the middle of the header, so that flag is how such an answer is
// told from one with an empty body. A line with a fault stops the transfer
// (libcurl's CURLE_WRITE_ERROR).
size_t header_callback(char* pcData, size_t uSize, size_t uCount, void* pUserData);

// After a transfer that libcurl ended without error, with the ulBytes of
// pcBody stored: where the framing cannot vouch for the end, notes the
// fault of a cut JPEG or PNG, or of another answer over TLS without
// close_notify; a whole picture there gets a line at debug. True when the
// answer is sound.
bool answerEndIsSound(tagAnswerFraming& stFraming, bool bTls, const char* pcBody,
                      uint32_t ulBytes, uint32_t ulPortID);

// After a transfer that libcurl ended without error and whose end is
// sound: notes in stContent why a successful answer whose header ended
// holds no picture (answer_content.h), if it holds none.
void judgeAnswerContent(tagAnswerFraming& stFraming, const char* pcBody, uint32_t ulBytes);

// The write callback's question before it stores a chunk: whether the
// chunk goes to storeStreamChunk. True for a stream; for an answer whose
// type says nothing, also once its opening (the *pulDataLen bytes stored
// and pcData) shows a stream's delimiter line and part header.
// Inline: asked for every chunk, and for most answers settled by their
// header (a picture's type, a status that is no success) or by the opening
// already read.
bool readsStreamOpening(tagAnswerFraming& stFraming, const char* pcBuffer, uint32_t ulDataLen,
                        const char* pcData, size_t uChunk);
inline bool takesStreamChunk(tagAnswerFraming& stFraming, const char* pcBuffer,
                             uint32_t ulDataLen, const char* pcData, size_t uChunk) {
  if (stFraming.stFirst.bActive) return true;
  // Only a successful answer's body can become the picture.
  if (stFraming.bOpeningRead || stFraming.lStatus < 200 || stFraming.lStatus > 299 ||
      !answerTypeIsOpaque(stFraming.stContent)) {
    return false;
  }
  return readsStreamOpening(stFraming, pcBuffer, ulDataLen, pcData, uChunk);
}

// The write callback's step for a chunk of a multipart/x-mixed-replace
// answer (stFraming.stFirst active): stores what fits of it after the
// *pulDataLen bytes in pcBuffer and reads on; once the part's header has
// ended, the delimiter and the header are dropped from the buffer's start,
// so that the part's body alone must fit. Once the first part is complete,
// the buffer holds that part's body alone and the result is 0, which stops
// the transfer (firstPartTaken then holds); 0 too, with the fault noted,
// when the part cannot be framed within ulBufSize bytes (its own length
// says more at once). Otherwise uChunk.
size_t storeStreamChunk(tagAnswerFraming& stFraming, char* pcBuffer, uint32_t ulBufSize,
                        uint32_t* pulDataLen, const char* pcData, size_t uChunk);

// Notes that the body was longer than the buffer, of ulBufSize bytes: an
// answer with a length longer than that, or one without a length that
// went on past it.
void noteTooLong(tagAnswerFraming& stFraming, uint32_t ulBufSize);

// Whether the transfer stopped because the first part of a stream was
// complete: that stop is the picture, not a failure.
inline bool firstPartTaken(const tagAnswerFraming& stFraming) {
  return stFraming.stFirst.bActive && stFraming.stFirst.enProgress == EPartProgress::COMPLETE &&
         stFraming.enFault == EFramingFault::NONE;
}

// After the transfer, whose result was enCode: notes a header block that
// never ended where libcurl ran out of memory (its cap on a header line,
// 100 KiB, of which it says nothing else); CURLE_OK for a stream whose
// first part was taken (the fetcher's own stop of the transfer); for a
// stream that gave none, notes why (bBoundHit when one of the fetch's
// bounds ended it, bSilence when that was the silence bound) and gives
// the fault's code where libcurl saw no error. enCode for other answers.
CURLcode judgeStreamEnd(tagAnswerFraming& stFraming, CURLcode enCode, bool bBoundHit,
                        bool bSilence);

// What the fetch report says of the answer: a stream's first part, a
// stream refused, or no stream.
EStreamNote streamNoteOf(const tagAnswerFraming& stFraming);

// The libcurl code of the fault: the code libcurl itself gives for the
// same kind of answer (CURLE_OK for NONE): CURLE_WEIRD_SERVER_REPLY for a
// length or a stream that cannot be read, CURLE_BAD_CONTENT_ENCODING,
// CURLE_PARTIAL_FILE for a cut stream, CURLE_RECV_ERROR for a TLS
// connection that ended without close_notify (OpenSSL's unexpected end of
// file), CURLE_HTTP_RETURNED_ERROR for status
// 206, CURLE_RANGE_ERROR for a Content-Range, CURLE_WRITE_ERROR for a body
// longer than the buffer (what libcurl reports for the write callback's
// stop, the code hosts have always seen for it), CURLE_FILESIZE_EXCEEDED
// for a stream's first part too long, CURLE_OPERATION_TIMEDOUT for a
// stream stopped by a bound, CURLE_PARTIAL_FILE for a cut picture,
// CURLE_WRITE_ERROR for an answer without an end, CURLE_OUT_OF_MEMORY for
// a header block that did not end.
CURLcode framingFaultCode(EFramingFault enFault);

// Writes the one line that says why an answer with a fault gave no picture.
void logFramingFault(const tagAnswerFraming& stFraming, uint32_t ulPortID);

#endif  // ZQ_SOURCE_ANSWER_FRAMING_H_
