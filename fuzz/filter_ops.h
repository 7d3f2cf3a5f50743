// Turns bytes into operations on one filter (open, close, pushes of any
// length, reads of any capacity, URLs) and checks each step against a model
// of what the filter must do: result codes, the exact length, header and
// bytes of every packet, the "queue is full" and failed fetch lines, one
// idle wait per idle read, and after the filter is deleted every block
// given back.
//
// Which URLs the "name" operation uses is the caller's choice: URLs that
// fail without any server (fast), or pictures and errors of a loopback
// server (slower, but with pictures that arrive).
#ifndef ZQ_FUZZ_FILTER_OPS_H_
#define ZQ_FUZZ_FILTER_OPS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_input.h"

namespace zqfuzz {

// A URL to name and what fetching it must give.
struct tagUrlCase {
  std::string strUrl;   // the empty URL withdraws a pending one
  bool bFails;          // the fetch gives no picture (and its log line)
  std::string strBody;  // the picture otherwise
};

// Picks the URL of one "name" operation from its kind byte, reading more of
// the input if it wants.
using UrlPicker = tagUrlCase (*)(uint8_t ucKind, CInput* pInput);

// URLs that fail without a server: refused connections on 127.0.0.1,
// foreign schemes, malformed text, the empty URL.
tagUrlCase pickLocalUrl(uint8_t ucKind, CInput* pInput);
// Pictures, error statuses and refused connections of a loopback server
// that the first call starts.
tagUrlCase pickServedUrl(uint8_t ucKind, CInput* pInput);

struct tagOpsSetup {
  UrlPicker pfnPick;
  uint32_t ulNameOneIn;  // of the operation codes for "name", one in this many names a URL
};

// Runs one input; aborts with a message on the first broken rule.
void runFilterOps(const uint8_t* pucData, size_t uSize, const tagOpsSetup& stSetup);

// Idle waits the filter asked the platform for since the process started.
uint64_t idleWaits();

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_FILTER_OPS_H_
