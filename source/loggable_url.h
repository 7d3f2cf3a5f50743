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
// Built as a temporary right before a log call, like CPortTag. libcurl
// always gets the URL unchanged.
#ifndef ZQ_SOURCE_LOGGABLE_URL_H_
#define ZQ_SOURCE_LOGGABLE_URL_H_

#include <string>

class CLoggableUrl {
 public:
  // Never throws: a log line must not change what the caller does.
  explicit CLoggableUrl(const std::string& strUrl) noexcept;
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

// True when the value of a parameter of this (decoded) name is shown.
bool isHarmlessParameterName(const std::string& strName);

#endif  // ZQ_SOURCE_LOGGABLE_URL_H_
