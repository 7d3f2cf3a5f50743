// A reference reading of a raw HTTP/1.1 answer to a GET: what a correct
// client takes from these bytes, for the answers that are plainly well
// formed (a strict status line and header fields, then a body framed by
// Content-Length, by chunks, or by the server closing). Anything looser,
// which real clients read in different ways, is left unjudged.
//
// Two readings are the module's own: status 206 or a Content-Range header
// is no picture (it asks for no range), and a multipart/x-mixed-replace
// answer (an MJPEG stream) gives its first part, once complete by its own
// Content-Length or at the CRLF before the next delimiter, whatever comes
// after it.
#ifndef ZQ_FUZZ_HTTP_REFERENCE_H_
#define ZQ_FUZZ_HTTP_REFERENCE_H_

#include <stddef.h>

#include <string>

namespace zqfuzz {

// How the server ends its answer after writing every byte of it.
enum class EnEnding {
  kClose,      // closes the connection
  kReset,      // drops it with a reset (unsent bytes may be lost)
  kKeepAlive,  // keeps it open and answers later requests on it
  kStall,      // keeps it open and reads nothing more
};

enum class EnVerdict {
  kPicture,         // exactly strBody
  kNone,            // no picture
  kWholeOrNothing,  // strBody or no picture, nothing else
  kUnjudged,        // not plainly well formed: only the general rules hold
};

struct tagReference {
  EnVerdict enVerdict;
  std::string strBody;
  std::string strWhy;  // the rule that decided, for failure messages
};

// uLimit: the longest body that is still a picture.
tagReference readAnswer(const std::string& strRaw, EnEnding enEnding, size_t uLimit);

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_HTTP_REFERENCE_H_
