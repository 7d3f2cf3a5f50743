// Runs a set of ports at once, one thread each, with live progress on a
// terminal and a summary table at the end.
#ifndef ZQ_TOOLS_ZQ_HOST_RUN_PORTS_H_
#define ZQ_TOOLS_ZQ_HOST_RUN_PORTS_H_

#include <stdint.h>

#include <map>
#include <vector>

#include "port_runner.h"

class CConsole;
class CHostModule;
class CModuleEvents;

struct tagRunTotals {
  uint64_t ullJobs = 0;
  uint64_t ullPictures = 0;  // received and matched
  uint64_t ullErrors = 0;
};

// Every port in mapJobs runs on its own thread with the same options.
tagRunTotals runPorts(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
                      const std::map<uint32_t, std::vector<tagPortJob>>& mapJobs,
                      const tagPortOptions& stOptions);

#endif  // ZQ_TOOLS_ZQ_HOST_RUN_PORTS_H_
