// Text that comes from outside the module (libcurl's error words, a
// camera's header values and certificate names) as a log line may show it.
// A camera, or whoever stands between it and the module, writes this text:
// it must neither forge a line nor leak a secret.
//
// - Every word that may hold a URL or a login (mayHoldUrlOrLogin) is masked
//   as a camera URL is (url_mask_rules.h): a password, a lone user part and
//   parameter values become "***", and a word that can be read two ways
//   becomes "<URL not shown>". A word ends at white space and at a control byte;
//   quotes and brackets around it stay as they are. A word that begins
//   with ' or " and may hold a URL runs to the text's last such quote,
//   so that no quote, space or line break inside it cuts a password apart.
// - Then control bytes, bytes >= 0x7F, '"' and '\' are shown as "\xNN", so
//   the text stays on its line and a quoted value ends at the next '"'.
// - At most MAX_SHOWN characters of the result are kept, escapes never cut;
//   a text cut short ends in "...".
//
// Built as a temporary right before a log call, like CPortTag.
#ifndef ZQ_SOURCE_OUTSIDE_TEXT_H_
#define ZQ_SOURCE_OUTSIDE_TEXT_H_

#include <stddef.h>

#include <string>

class COutsideText {
 public:
  // Never throws: a log line must not change what the caller does. Null
  // reads as "".
  explicit COutsideText(const char* pcText) noexcept;
  COutsideText(const char* pcText, size_t uLength) noexcept;
  const char* getText() const { return m_acText; }

  // Characters of cleaned text kept, the "..." of a cut not included.
  static constexpr size_t MAX_SHOWN = 320;
  // Bytes of the original text read at most.
  static constexpr size_t MAX_READ = 4096;

 private:
  void clean(const char* pcText, size_t uLength) noexcept;

  char m_acText[MAX_SHOWN + 4];
};

// True for text with "://", "@", "?" or "#", or with "/" and ";" or "="
// (also escaped, "%3D"): where a password or a parameter value may be.
bool mayHoldUrlOrLogin(const std::string& strText);

// The cleaned text as a string (for tests and for the report line).
std::string cleanOutsideText(const std::string& strText);

#endif  // ZQ_SOURCE_OUTSIDE_TEXT_H_
