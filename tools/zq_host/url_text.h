// URLs as zq-host shows them. A camera URL often carries a password
// ("http://user:pass@camera/..."), and zq-host prints URLs in its own
// lines, so they get the very masking the module gives its log lines.
#ifndef ZQ_TOOLS_ZQ_HOST_URL_TEXT_H_
#define ZQ_TOOLS_ZQ_HOST_URL_TEXT_H_

#include <string>

#include "text/url_reading.h"

// strUrl as the module's log lines show it (url_mask_rules.h): no password, no
// parameter value but those of a few harmless names, "<URL not shown>" for
// text that cannot be read with certainty.
std::string maskUrl(const std::string& strUrl);

// A file name for a picture fetched from strUrl, from its masked text
// alone: the last path segment of the masked URL without its path
// parameters and its masks ("***"), restricted to safe characters, or
// "picture" when there is none.
std::string fileNameOfUrl(const std::string& strUrl);

// The parts of a URL that the hints of `check` need, from its reading:
// whether it carries a user name or password, its scheme, and "host:port"
// (the scheme's default port when none is given). Empty texts for a URL
// libcurl rejects.
struct tagUrlParts {
  bool bCredentials = false;
  std::string strScheme;
  std::string strHostPort;
};
tagUrlParts urlPartsOf(const CUrlReading& oUrl);

#endif  // ZQ_TOOLS_ZQ_HOST_URL_TEXT_H_
