// What zq-host check says to try for a failed fetch: the failures that
// look alike from afar (no password, a wrong one, a scheme the module does
// not answer; an untrusted, expired or misnamed certificate; a refused
// connection, a time-out, the wrong scheme for the port; a page that is no
// picture) each get their own advice, and a camera slow to answer is
// named as such.
#ifndef ZQ_TOOLS_ZQ_HOST_CHECK_HINTS_H_
#define ZQ_TOOLS_ZQ_HOST_CHECK_HINTS_H_

#include <string>

#include "port_runner.h"

// What to try for a fetch that failed, in a few sentences; empty when
// zq-host has nothing better to say than the reason itself. For a picture
// that came, what made it slow when its camera was slow to answer; empty
// otherwise. strUrl is the URL as given (never printed).
std::string hintFor(const tagJobResult& stResult, const std::string& strUrl);

#endif  // ZQ_TOOLS_ZQ_HOST_CHECK_HINTS_H_
