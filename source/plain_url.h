// The plainest camera URLs masked without libcurl's URL parser, straight
// into a log line's buffer. Hosts name a URL once a second; after such a
// pause the parser's allocations and code, cold in every cache, cost a
// thread tens of microseconds a line. For plain text libcurl's reading is
// known: "http://" or "https://", an optional "user@" or "user:password@"
// of plain characters, a host of lower-case labels that begin with a letter
// or a dotted quad of plain numbers, an optional port of 1 to 5 digits
// without a leading 0, up to 65535, then a path and a query of plain
// characters (no "%", "#", "@", "\", space or control byte) with no "."
// or ".." segment, which libcurl would remove. libcurl keeps such parts as
// written and reads an empty path as "/". The rules of loggable_url.h
// apply unchanged; every other text goes to libcurl, and the fuzz check
// holds both readings to the same text.
#ifndef ZQ_SOURCE_PLAIN_URL_H_
#define ZQ_SOURCE_PLAIN_URL_H_

#include <stddef.h>

#include <string>

enum class PlainUrl {
  kNotPlain,  // libcurl must read it
  kShown,     // the text is in the buffer
  kNotShown,  // plain, but its authority does not fit a line
};

// uOutSize bytes at pcOut (at least 5) take the text and its NUL.
PlainUrl maskPlainUrl(const char* pcUrl, size_t uLength, char* pcOut, size_t uOutSize);

// The camera a plain URL names, as the fetcher tells cameras apart:
// "scheme|host||port|", the port the scheme's default when the URL names
// none, as libcurl's URL parser gives the parts (with CURLU_DEFAULT_PORT).
// False for any other URL. Throws std::bad_alloc.
bool plainUrlOrigin(const std::string& strUrl, std::string* pstrOrigin);

#endif  // ZQ_SOURCE_PLAIN_URL_H_
