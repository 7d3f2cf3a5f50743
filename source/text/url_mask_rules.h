// How a URL is shown in log lines and by zq-host: every rule of the
// masking, in this one place. The aim: no password and no parameter value
// that could be a secret, whatever shape the text has.
//
// The text is read exactly as libcurl reads it for the transfer
// (url_reading.h gives these rules libcurl's parts); then:
//
// 1. Login. The password becomes "***". The user name is shown only beside
//    a password that is not empty, which is masked: "u:pw@" gives "u:***@".
//    A user part on its own, or beside an empty password ("key@",
//    "key:@", the API-key-as-user form that libcurl sends as Basic
//    credentials all the same), is "***@". Login options that libcurl
//    splits off for some schemes (imap's ";AUTH=") are "***".
// 2. Items. The query is items split at "&" and ";"; a path segment's
//    parameters are the items after its first ";", split at ";"; and a
//    path segment whose text before its first ";" holds "=" (written or
//    "%3D") is items too, split at "&" and ";"
//    ("/pic/user=admin&password=pw" gives "/pic/user=***&password=***").
//    An item is "name=value", or a name without "=".
//    - A value is shown only when its name is harmless (channel,
//      resolution, ...; isHarmlessParameterName) and the value is a plain
//      word or number: ASCII letters, digits, "_", "-" and "." alone
//      ("1", "640x480", "snapPicture2"; not "login:admin:pw", "a:b").
//      Every other value becomes "***"; its name stays, since a reader
//      needs the host, the path and the names far more than values.
//    - A name with "=" and an empty value ("token=") is "***" unless the
//      name is harmless: a token written as a name.
//    - An item without "=" is "***" unless it is a harmless name, and so
//      is an item whose name has other characters than letters, digits,
//      "_-.[]" and escapes (more likely the rest of a value with a
//      separator in it).
//    - Escaped delimiters count as the delimiters they stand for, as a
//      camera that decodes before it splits reads them: "%3B" as ";",
//      "%26" as "&", "%3D" as "=", and "%3F" in a path segment as the
//      start of its parameters. Names are compared decoded ("ch%61nnel"
//      is "channel"). The text shown keeps each delimiter as written.
// 3. The fragment, which never goes to the camera and holds the rest of a
//    value with an unencoded "#", is "#***".
// 4. Text that a person can read otherwise than libcurl does is not shown
//    at all ("<URL not shown>"): any "@" besides the one that ends
//    libcurl's user part (http://admin:1234#5678@camera/ reads to libcurl
//    as host admin and port 1234), a user part with ";" or "=", a scheme
//    that does not begin with a letter or is not followed by exactly "//",
//    a host with an escape, a control byte or a space, and any text
//    libcurl rejects.
// 5. The result is the same when masked again, and fits TEXT_SIZE with its
//    NUL: a longer text keeps its scheme, login and host, then "/...".
// libcurl always gets the URL unchanged.
#ifndef ZQ_SOURCE_URL_MASK_RULES_H_
#define ZQ_SOURCE_URL_MASK_RULES_H_

#include <stddef.h>

#include <string>

// The text shown for a URL that cannot be shown.
extern const char* const URL_NOT_SHOWN;

// Bytes a shown text takes at most, its NUL included.
constexpr size_t URL_TEXT_SIZE = 1024;

// A URL's parts as libcurl's URL parser holds them, still percent-encoded;
// each bHas... false when the URL has no such part.
struct tagReadUrlParts {
  std::string strScheme;
  bool bHasUser = false;
  std::string strUser;
  bool bHasPassword = false;
  std::string strPassword;
  bool bHasOptions = false;
  std::string strOptions;
  std::string strHost;
  bool bHasZone = false;
  std::string strZone;
  bool bHasPort = false;
  std::string strPort;  // as written; empty when the URL names none
  std::string strPath;
  std::string strQuery;
  std::string strFragment;
};

// The masked text of strWritten, which libcurl read into stParts, by rules
// 1 to 4 (and rule 5's cut), or "" when nothing of it may be shown. Reading
// the text back (rule 5) is the reader's. Throws std::bad_alloc.
std::string maskUrlParts(const std::string& strWritten, const tagReadUrlParts& stParts);

// True when the value of a parameter of this (decoded) name may be shown.
bool isHarmlessParameterName(const std::string& strName);

// The bytes of percent-encoded text once decoded ("+" stays "+").
std::string percentDecoded(const std::string& strText);

#endif  // ZQ_SOURCE_URL_MASK_RULES_H_
