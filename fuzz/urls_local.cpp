// The "name" operation's URLs for the fast variant: every one fails, or
// withdraws the pending URL, without a server, so that no input waits for
// one. The only traffic is connections refused by 127.0.0.1.
#include <string>

#include "filter_ops.h"

namespace zqfuzz {

namespace {

// Port 1 is below 1024 and nothing listens on it here: refused at once.
const char* const REFUSED_BASE = "http://127.0.0.1:1/";

const char* const FOREIGN_SCHEMES[] = {"ftp://127.0.0.1:1/snap.jpg", "file:///dev/null",
                                       "gopher://127.0.0.1:1/", "dict://127.0.0.1:1/"};
const char* const MALFORMED[] = {"http://", "http://[::1", "http://127.0.0.1:99999/", "://",
                                 "not a url", "http://127.0.0.1:1:2/", "http:/127.0.0.1/", " "};

}  // namespace

tagUrlCase pickLocalUrl(uint8_t ucKind, CInput* pInput) {
  const uint8_t ucPick = ucKind >> 3;
  switch (ucKind % 8) {
    case 0: return {"", false, ""};  // naming nothing withdraws a pending URL
    case 1: return {std::string(REFUSED_BASE) + "pic", true, ""};
    case 2: return {"http://user:secret@127.0.0.1:1/snap.jpg?pwd=x&token=y", true, ""};
    case 3: return {"https://127.0.0.1:1/snap.jpg", true, ""};
    case 4: return {FOREIGN_SCHEMES[ucPick % 4], true, ""};
    case 5: return {MALFORMED[ucPick % 8], true, ""};
    case 6:
      // Any bytes after the fixed host and port: the host stays 127.0.0.1,
      // whatever the path holds, so the fetch fails without leaving it.
      return {REFUSED_BASE + pInput->text(pInput->byte() % 64), true, ""};
    default:
      // Around the 1024 bytes that a log line shows of a URL.
      return {REFUSED_BASE + std::string(990 + ucPick * 2, 'u'), true, ""};
  }
}

}  // namespace zqfuzz
