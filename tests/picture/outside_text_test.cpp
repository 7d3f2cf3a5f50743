// Outside text as log lines show it: on one line, quotes and backslashes
// escaped, any URL or login masked like a camera URL, and bounded.
#include <gtest/gtest.h>

#include <string>

#include "text/url_mask_rules.h"
#include "text/outside_text.h"

namespace {

struct tagCase {
  const char* pcName;
  std::string strText;
  std::string strShown;
};

TEST(OutsideText, TextsFromCamerasAndLibcurl) {
  const tagCase astCases[] = {
      {"plain error", "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
      {"proxy URL with a password",
       "Unsupported proxy scheme for 'socks9://puser:PPASS@127.0.0.1:1'",
       "Unsupported proxy scheme for 'socks9://puser:***@127.0.0.1:1'"},
      {"URL in brackets, its parameter values", "see (http://cam/a?pwd=s3&size=1).",
       "see (http://cam/a?pwd=***&size=1)."},
      {"login without a scheme", "as admin:hunter2@cam.local here", "as admin:***@cam.local here"},
      {"a lone user part may be a token", "key 8f14e45f@cam", "key ***@cam"},
      {"a word read two ways", "at http://a:1#2@b/ now", "at " + std::string(URL_NOT_SHOWN) + " now"},
      {"mail address in a subject", "emailAddress=ops@cam.example", URL_NOT_SHOWN},
      {"forged line in a certificate name", "CN=cam\nERROR code=4 forged",
       "CN=cam\\x0AERROR code=4 forged"},
      {"carriage return, tab, escape", std::string("a\r\tb\x1b[2Jc"), "a\\x0D\\x09b\\x1B[2Jc"},
      {"quote and backslash end no quoted value", "name \"x\" \\ y",
       "name \\x22x\\x22 \\x5C y"},
      {"bytes of UTF-8 and DEL", "caf\xC3\xA9\x7F", "caf\\xC3\\xA9\\x7F"},
      {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"a URL split by a newline is no URL libcurl took", "http://u:12\n34@h",
       "http://u:12\\x0A***@h"},
      {"a URL without a scheme, its parameter values", "at cam/snap.cgi?pwd=x&size=1",
       "at cam/snap.cgi?pwd=***&size=1"},
      {"a quote inside a quoted password", "for 'socks9://u:12'34@h:1'",
       "for 'socks9://u:***@h:1'"},
      {"a space inside a quoted URL", "\"http://u:12 34@h/\" refused",
       "\\x22" + std::string(URL_NOT_SHOWN) + "\\x22 refused"},
      {"quotes without a URL stay words", "name 'cam' at 'x'", "name 'cam' at 'x'"},
      {"empty", "", ""},
  };
  for (const tagCase& stCase : astCases) {
    EXPECT_EQ(cleanOutsideText(stCase.strText), stCase.strShown) << stCase.pcName;
  }
}

TEST(OutsideText, NullReadsAsEmpty) {
  EXPECT_STREQ(COutsideText(nullptr).getText(), "");
  EXPECT_STREQ(COutsideText(nullptr, 5).getText(), "");
}

// The cut keeps whole escapes and says that it cut; what is read at most
// is bounded too.
TEST(OutsideText, LengthIsBounded) {
  const std::string strShort(COutsideText::MAX_SHOWN, 'a');
  EXPECT_EQ(cleanOutsideText(strShort), strShort);
  EXPECT_EQ(cleanOutsideText(strShort + "b"), strShort + "...");
  const std::string strEscapes(COutsideText::MAX_SHOWN, '\n');
  const std::string strShown = cleanOutsideText(strEscapes);
  ASSERT_EQ(strShown.size(), COutsideText::MAX_SHOWN / 4 * 4 + 3);
  EXPECT_EQ(strShown.substr(strShown.size() - 7), "\\x0A...");
  // A long URL is masked before the cut: its password never shows.
  const std::string strUrl = "http://admin:" + std::string(5000, 'p') + "@cam/";
  const std::string strMasked = cleanOutsideText("x " + strUrl);
  EXPECT_EQ(strMasked.find("pp"), std::string::npos) << strMasked;
  EXPECT_LE(strlen(COutsideText(std::string(20000, 'z').c_str()).getText()),
            COutsideText::MAX_SHOWN + 3);
}

// Whatever comes in, what goes out is printable ASCII without '"' or '\'
// other than the escapes' own backslash.
TEST(OutsideText, EveryByteComesOutPrintable) {
  std::string strAll;
  for (int i = 0; i < 256; ++i) strAll += static_cast<char>(i);
  const std::string strShown = cleanOutsideText(strAll);
  for (size_t i = 0; i < strShown.size(); ++i) {
    const unsigned char uc = static_cast<unsigned char>(strShown[i]);
    ASSERT_TRUE(uc >= 0x20 && uc < 0x7F && uc != '"') << i << ": " << strShown;
    if (uc == '\\') {
      EXPECT_EQ(strShown[i + 1], 'x') << i << ": " << strShown;
    }
  }
}

}  // namespace
