// The URL masking's fuzz check, shared by the libFuzzer target and the
// replay program that ctest runs in every build.
//
// An input whose first byte is even is taken as URL text as it stands. Any
// other input drives a generator that builds a URL from the remaining bytes:
// a scheme (or none), a user part, a host and port, path segments with
// parameters or made of name=value items themselves (written or with "%3D"
// and "%26"), a query and a fragment, each from a small vocabulary, tricky
// characters (# ? / @ : ; & % and their encodings, spaces, backslashes) and
// raw bytes. It plants a marker (ZQX, in plain or percent-encoded letters)
// in every password, in a user part that stands alone or beside an empty
// password, in the value of every parameter whose name is secret-like by
// the check's own list, in a login carried by any other value, and in a
// name given an empty value.
//
// The oracle knows nothing of the masking's rules:
// - the text fits its size (URL_TEXT_SIZE with its NUL);
// - masking the masked text gives the same text;
// - the reading says that the credentials decode to a control byte exactly
//   when libcurl's own parts, decoded by the check, hold one;
// - for generated URLs, no marker shows, in any case, neither in the text
//   nor in the text with its percent-escapes decoded: so no password as a
//   person reads it from the text, whatever libcurl makes of it, and no
//   secret parameter value.
// The same URL also goes through the cleaning of outside text inside error
// texts as libcurl writes them (in quotes, or alone after a colon): the
// result is one line of printable ASCII within its bound, and no marker
// shows where the cleaning promises to mask the URL (see checkErrorTexts).
// A broken rule prints the input and the text and aborts.
#ifndef ZQ_FUZZ_LOGGABLE_URL_CHECK_H_
#define ZQ_FUZZ_LOGGABLE_URL_CHECK_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zqfuzz {

void checkLoggableUrl(const uint8_t* pucData, size_t uSize);

// The same rules for URL text written by hand, whose every "ZQX" marker
// (in any case or encoding) sits in a password, a lone user part or a
// secret parameter value: the replay's "*.marked" regression files.
void checkMarkedUrl(const std::string& strUrl);

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_LOGGABLE_URL_CHECK_H_
