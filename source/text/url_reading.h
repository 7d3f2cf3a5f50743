// CUrlReading: a camera URL read once by libcurl's URL parser, the way the
// transfer reads it (an http scheme guessed for text without one), and
// everything the module needs of it afterwards: the camera it names
// (scheme, host, port with the scheme's default), whether it carries
// credentials and whether they decode to a control byte, and the text a log
// line or zq-host may show (url_mask_rules.h).
//
// A filter keeps the reading of the URL it was named last: the log lines,
// the fetcher's comparison of cameras and the trust file's lookup all ask
// it, and the same URL again costs a comparison (holds). A new URL costs
// one parse of it, and one of its masked text, which must read back as
// itself. A reading changes only when a new one is assigned to it; whoever
// owns it guards it (the filter: with its mutex). libcurl always gets the
// URL unchanged.
#ifndef ZQ_SOURCE_URL_READING_H_
#define ZQ_SOURCE_URL_READING_H_

#include <stdint.h>
#include <string.h>

#include <string>

#include "url_mask_rules.h"

// Code that runs once a second after a pause (a host naming its camera's
// URL, a fetch's log lines): GCC places it in .text.hot, which the linker
// keeps together, so that such a call finds its code on few pages. After a
// pause every other page costs it a cold TLB and cache miss.
#define ZQ_PAUSED_PATH __attribute__((hot))

class CUrlReading {
 public:
  // The reading of "": nothing to fetch, nothing to show.
  CUrlReading() noexcept;
  // Never throws: a reading that runs out of memory is unread, holds no
  // URL, shows "<URL not shown>" and says so (isOutOfMemory).
  explicit CUrlReading(const std::string& strUrl) noexcept;

  const std::string& url() const { return m_strUrl; }
  // Whether this is the reading of strUrl. A URL up to URL_KEPT bytes is
  // compared with the reading's own copy: after a host's pause each other
  // page the call touches (the URL's heap block) costs it a cold miss.
  bool holds(const std::string& strUrl) const {
    if (strUrl.size() != m_strUrl.size()) return false;
    const char* pcKept = strUrl.size() <= URL_KEPT ? m_acUrl : m_strUrl.data();
    return memcmp(pcKept, strUrl.data(), strUrl.size()) == 0;
  }

  // The text a log line shows: masked, "" for an empty URL, or
  // "<URL not shown>". Kept in the object, beside the URL's copy.
  const char* getText() const { return m_bShown ? m_acText : URL_NOT_SHOWN; }
  // False when the text is "<URL not shown>": it could not be read with
  // certainty, so nothing derived from it (libcurl's error text with the
  // host and port it read, a file name) should be shown either.
  bool isShown() const { return m_bShown; }

  // Whether libcurl's parser took the text; the parts below are empty
  // otherwise.
  bool isRead() const { return m_bRead; }
  // Lower case, as libcurl gives it.
  const std::string& scheme() const { return m_strScheme; }
  bool isHttps() const { return m_strScheme == "https"; }
  // As libcurl holds it: an IPv6 address in brackets, without its zone.
  const std::string& host() const { return m_strHost; }
  // The port named, else the scheme's default; "" (0) for a scheme libcurl
  // knows no default of.
  const std::string& portText() const { return m_strPort; }
  uint32_t port() const { return m_ulPort; }
  // The camera: "scheme|host|zone|port|", equal for URLs that reach the
  // same camera the same way; "" for an unread URL.
  const std::string& camera() const { return m_strCamera; }
  // A user name or password that is not empty.
  bool hasCredentials() const { return m_bCredentials; }
  // A user name, password or login option that decodes to a C0 control
  // byte or DEL: libcurl would write it into a request's header.
  bool hasControlInCredentials() const { return m_bControlInCredentials; }
  // Memory ran out while reading: nothing above can be trusted.
  bool isOutOfMemory() const { return m_bOutOfMemory; }

 private:
  void read(const std::string& strUrl);

  static constexpr size_t URL_KEPT = 512;

  std::string m_strUrl;
  bool m_bShown = true;
  char m_acUrl[URL_KEPT] = {};
  char m_acText[URL_TEXT_SIZE] = {};
  bool m_bRead = false;
  std::string m_strScheme;
  std::string m_strHost;
  std::string m_strPort;
  uint32_t m_ulPort = 0;
  std::string m_strCamera;
  bool m_bCredentials = false;
  bool m_bControlInCredentials = false;
  bool m_bOutOfMemory = false;
};

#endif  // ZQ_SOURCE_URL_READING_H_
