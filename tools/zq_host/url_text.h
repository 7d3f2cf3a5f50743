// URLs as zq-host shows them. A camera URL often carries a password
// ("http://user:pass@camera/..."), and zq-host prints URLs in its own
// lines, so they get the very masking the module gives its log lines.
#ifndef ZQ_TOOLS_ZQ_HOST_URL_TEXT_H_
#define ZQ_TOOLS_ZQ_HOST_URL_TEXT_H_

#include <string>

// strUrl with the password of the user part and the values of secret-looking
// query parameters replaced by "***" (CLoggableUrl); an unparseable URL is
// not shown.
std::string maskUrl(const std::string& strUrl);

// A file name for a picture fetched from strUrl: the last path segment,
// restricted to safe characters, or "picture" when there is none.
std::string fileNameOfUrl(const std::string& strUrl);

#endif  // ZQ_TOOLS_ZQ_HOST_URL_TEXT_H_
