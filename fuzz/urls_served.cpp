// The "name" operation's URLs for the slower variant: pictures of a loopback
// server, chunked and plain, error statuses, bodies up to one byte over
// 2 MiB, credentials, a refused connection and the empty URL.
#include <string.h>

#include <string>

#include "filter_ops.h"
#include "fuzz_support.h"
#include "http_test_server.h"
#include "zq_source_filter.h"

namespace zqfuzz {

namespace {

// Ports below 1024 that nothing listens on here: the connection is refused.
const char* const REFUSED_URL = "http://127.0.0.1:1/pic/small";

zqtest::CHttpTestServer& server() {
  static zqtest::CHttpTestServer* s_pServer = [] {
    zqtest::CHttpTestServer* pServer = new zqtest::CHttpTestServer(4);
    pServer->setPicture("empty", "");
    pServer->setPicture("one", "1");
    pServer->setPicture("small", std::string(100, 's'));
    pServer->setPicture("packet", std::string(MAX_PACKET_PAYLOAD, 'p'));
    pServer->setPicture("big", std::string(30000, 'b'));
    return pServer;
  }();
  return *s_pServer;
}

// The server's /bytes/ pattern, made once: byte by byte for every fetch,
// under coverage instrumentation, it cost more than the fetch.
const std::string& pattern() {
  static const std::string s_strPattern = [] {
    std::string strPattern(PICTURE_BUF_SIZE, '\0');
    for (size_t i = 0; i < strPattern.size(); ++i) strPattern[i] = zqtest::patternByte(i);
    return strPattern;
  }();
  return s_strPattern;
}

}  // namespace

tagUrlCase pickServedUrl(uint8_t ucKind, CInput* pInput) {
  zqtest::CHttpTestServer& oServer = server();
  switch (ucKind % 9) {
    // An empty answer gives no picture, and a failure line.
    case 0: return {oServer.url("/pic/empty"), true, ""};
    case 1: return {oServer.url("/pic/one"), false, "1"};
    case 2: return {oServer.url("/pic/packet"), false, std::string(MAX_PACKET_PAYLOAD, 'p')};
    case 3: return {oServer.url("/chunked/big"), false, std::string(30000, 'b')};
    case 4:
      // An error status is a failed fetch, whatever its body says.
      return {oServer.url("/status/" + std::to_string(400 + ucKind % 200)), true, ""};
    case 5: return {REFUSED_URL, true, ""};
    case 6: {
      // Up to one byte more than the picture buffer holds; the 2 MiB bodies,
      // the slowest fetches, for one kind in eight.
      const uint32_t ulBytes = (ucKind & 0xE0) == 0xE0 ? PICTURE_BUF_SIZE + (ucKind & 1) : pInput->le16() + 1;
      tagUrlCase stCase{oServer.url("/bytes/" + std::to_string(ulBytes)), ulBytes > PICTURE_BUF_SIZE, ""};
      if (!stCase.bFails) stCase.strBody = pattern().substr(0, ulBytes);
      return stCase;
    }
    case 7: return {"", false, ""};  // naming nothing withdraws a pending URL
    default: {
      // A URL with credentials: fetched the same; only its log text is masked.
      const std::string strBase = oServer.url("/pic/small");
      return {"http://user:secret@" + strBase.substr(strlen("http://")), false, std::string(100, 's')};
    }
  }
}

}  // namespace zqfuzz
