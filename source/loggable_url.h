// A URL as log lines and zq-host may show it. The rule: no password and no
// parameter value that could be a secret, whatever shape the text has.
//
// - The text is read exactly as libcurl reads it for the transfer.
// - The password becomes "***"; the user name stays only beside a password
//   (a user part on its own may be a token) and is "***" otherwise.
// - Every value of the query and of the path parameters (";name=value" in
//   a segment) becomes "***", except the values of a few harmless names
//   (channel, resolution, ...) when they are plain words or numbers;
//   names stay, since a reader needs the host,
//   the path and the names far more than values. An item without "=", or
//   whose name has other characters than letters, digits, "_-.[]" and
//   escapes, is "***" unless it is such a name. A fragment is "#***".
// - Text that a person can read otherwise than libcurl does is not shown
//   at all ("<URL not shown>"): any "@" besides the one that ends libcurl's
//   user part (as in http://admin:1234#5678@camera/, which libcurl reads as
//   host admin and port 1234), and any text libcurl rejects.
// - The result is the same when masked again, and always fits the object.
//
// Built as a temporary right before a log call, like CPortTag, or kept for
// the last URL (CRememberedUrlText). libcurl always gets the URL unchanged.
#ifndef ZQ_SOURCE_LOGGABLE_URL_H_
#define ZQ_SOURCE_LOGGABLE_URL_H_

#include <atomic>
#include <optional>
#include <string>

class CLoggableUrl {
 public:
  // Never throws: a log line must not change what the caller does.
  explicit CLoggableUrl(const std::string& strUrl) noexcept;
  // The text of "" until assign.
  CLoggableUrl() noexcept;
  // The text of strUrl from now on, as the constructor makes it.
  void assign(const std::string& strUrl) noexcept;
  const char* getText() const { return m_acText; }
  // False when the text is "<URL not shown>": it could not be read with
  // certainty, so nothing derived from it (libcurl's error text with the
  // host and port it read, a file name) should be shown either.
  bool isShown() const { return m_bShown; }

  static constexpr size_t TEXT_SIZE = 1024;

 private:
  void copyText(const std::string& strText) noexcept;

  char m_acText[TEXT_SIZE];
  bool m_bShown;
};

// The text shown for a URL that cannot be shown.
extern const char* const URL_NOT_SHOWN;

// The text CLoggableUrl shows, with every URL read by libcurl's URL parser:
// CLoggableUrl reads the plainest URLs itself, and the checks hold both
// readings to the same text. Throws std::bad_alloc.
std::string maskUrlAsLibcurlReadsIt(const std::string& strUrl);

// True when the value of a parameter of this (decoded) name is shown.
bool isHarmlessParameterName(const std::string& strName);

// The text of the URL that a filter was given last, kept: a host names
// its camera's URL once a second, and the same URL again then costs a
// comparison instead of a masking. One caller at a time uses the kept
// text; another at the same moment masks for itself. The URL is kept in
// the object, not on the heap, and compared without a library call: after
// a host's pause every other page the call touches costs it (plain_url.h).
class CRememberedUrlText {
 public:
  // Longer URLs are masked for each line.
  static constexpr size_t URL_KEPT = 512;

  CRememberedUrlText() noexcept = default;
  CRememberedUrlText(const CRememberedUrlText&) = delete;
  CRememberedUrlText& operator=(const CRememberedUrlText&) = delete;

  // The text of strUrl as CLoggableUrl shows it, for as long as it lives.
  class CText {
   public:
    CText(CRememberedUrlText& oKept, const std::string& strUrl) noexcept
        : m_pKept(nullptr), m_oOwn(), m_pText(nullptr) {
      if (!oKept.m_bInUse.test_and_set(std::memory_order_acquire)) {
        m_pKept = &oKept;
        if (oKept.holds(strUrl)) {
          m_pText = &oKept.m_oText;
          return;
        }
      }
      makeText(strUrl);
    }
    ~CText() {
      if (m_pKept != nullptr) m_pKept->m_bInUse.clear(std::memory_order_release);
    }
    CText(const CText&) = delete;
    CText& operator=(const CText&) = delete;
    const char* getText() const { return m_pText->getText(); }

   private:
    // Out of line: the kept text made anew, or this object's own.
    void makeText(const std::string& strUrl) noexcept;

    CRememberedUrlText* m_pKept;  // when set, this object holds m_bInUse
    std::optional<CLoggableUrl> m_oOwn;
    const CLoggableUrl* m_pText;
  };

 private:
  bool holds(const std::string& strUrl) const {
    if (m_uUrlLength != strUrl.size() || m_uUrlLength > URL_KEPT) return false;
    const char* const pcUrl = strUrl.data();
    for (size_t i = 0; i < m_uUrlLength; ++i) {
      if (m_acUrl[i] != pcUrl[i]) return false;
    }
    return true;
  }

  std::atomic_flag m_bInUse = ATOMIC_FLAG_INIT;
  // Above URL_KEPT when nothing is kept.
  size_t m_uUrlLength = URL_KEPT + 1;
  char m_acUrl[URL_KEPT] = {};
  CLoggableUrl m_oText;
};

#endif  // ZQ_SOURCE_LOGGABLE_URL_H_
