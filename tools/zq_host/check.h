// zq-host check: a camera looked at closely. Fetches each URL through the
// module as a host does, on a port of its own, --repeat times, one fetch
// every --interval seconds, and prints per picture a row of where the time
// went (from the module's report line of each transfer), what came back and
// what the picture is; then the spread of the latency, the camera's TLS
// certificate, and what to try for each kind of failure seen.
#ifndef ZQ_TOOLS_ZQ_HOST_CHECK_H_
#define ZQ_TOOLS_ZQ_HOST_CHECK_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "port_runner.h"

class CConsole;
class CHostModule;
class CModuleEvents;

struct tagCheckOptions {
  std::vector<std::string> vecUrls;
  uint32_t ulFirstPort = 1;  // URL i runs on port ulFirstPort + i
  unsigned uRepeat = 1;
  double dIntervalSeconds = 1.0;
  tagPortOptions stPort;  // capacity, output folder, interrupt
};

// Exit code: 0 when every fetch gave a picture, 1 otherwise; an interrupt's
// exit code when interrupted.
int runCheck(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
             const tagCheckOptions& stOptions);

#endif  // ZQ_TOOLS_ZQ_HOST_CHECK_H_
