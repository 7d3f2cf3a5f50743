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
// - any Content-Encoding other than identity: the module asks for none.
//
// After the transfer, an answer over TLS whose end was only the
// connection's (HTTP/1, no length, not chunked) is a picture only when the
// camera closed with TLS close_notify (RFC 9112 9.8): without it the body
// may have been cut by anyone on the way. Over plain HTTP such a cut cannot
// be told from the camera's end.
#ifndef ZQ_SOURCE_ANSWER_FRAMING_H_
#define ZQ_SOURCE_ANSWER_FRAMING_H_

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

// Why an answer was refused.
enum class EFramingFault { NONE, UNREADABLE_LENGTH, TWO_LENGTHS, ENCODING, NO_CLOSE_NOTIFY };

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
};

// libcurl's header callback: reads each complete header line into the
// tagAnswerFraming in pUserData. The blank line that ends a header block
// sets bHeaderEnded; a status line starts a new block (after a 1xx or a
// 401) and clears it. libcurl ends a transfer without error when the server
// closes in the middle of the header, so that flag is how such an answer is
// told from one with an empty body. A line with a fault stops the transfer
// (libcurl's CURLE_WRITE_ERROR).
size_t header_callback(char* pcData, size_t uSize, size_t uCount, void* pUserData);

// After a transfer that libcurl ended without error: notes the fault of an
// answer over TLS that only the connection's end framed and that came
// without close_notify. True when the answer is sound.
bool answerEndIsSound(tagAnswerFraming& stFraming, bool bTls);

// The code libcurl itself gives for an answer with such a fault: a
// misframed answer CURLE_WEIRD_SERVER_REPLY, a coding it cannot undo
// CURLE_BAD_CONTENT_ENCODING, a TLS connection that ended without
// close_notify CURLE_RECV_ERROR (OpenSSL's unexpected end of file).
CURLcode framingFaultCode(EFramingFault enFault);

// Writes the one line that says why an answer with a fault gave no picture.
void logFramingFault(const tagAnswerFraming& stFraming, uint32_t ulPortID);

#endif  // ZQ_SOURCE_ANSWER_FRAMING_H_
