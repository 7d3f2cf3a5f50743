// Runs a set of ports at once, one thread each, with live progress on a
// terminal and a summary table at the end.
#ifndef ZQ_TOOLS_ZQ_HOST_RUN_PORTS_H_
#define ZQ_TOOLS_ZQ_HOST_RUN_PORTS_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "port_runner.h"

class CConsole;
class CHostModule;
class CModuleEvents;

// One row of the summary table.
struct tagPortSummary {
  std::string strPort;  // the port's number, or "all"
  uint64_t ullPictures = 0;
  uint64_t ullJobs = 0;
  uint64_t ullPackets = 0;
  uint64_t ullBytes = 0;
  double dSeconds = 0;
  uint64_t ullErrors = 0;
  uint64_t ullCutOff = 0;  // begun, and cut off by an interrupt
  double mibPerSecond() const;
};

struct tagRunTotals {
  uint64_t ullJobs = 0;
  uint64_t ullPictures = 0;  // received and matched
  uint64_t ullErrors = 0;
  uint64_t ullCutOff = 0;  // pictures an interrupt cut off on their way
  uint64_t ullNotBegun = 0;  // after an interrupt: jobs it left before they began
  bool bInterrupted = false;
  std::vector<tagPortSummary> vecSummary;  // per port, then "all"
  std::vector<tagJobResult> vecResults;    // port by port, in job order
};

// Every port in mapJobs runs on its own thread with the same options.
// fnFinish sees the totals before they are returned; when an interrupt
// leaves a port stuck in a transfer, it is called with what was done so
// far and the process then ends with the interrupt's exit code.
tagRunTotals runPorts(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
                      const std::map<uint32_t, std::vector<tagPortJob>>& mapJobs,
                      const tagPortOptions& stOptions,
                      const std::function<void(const tagRunTotals&)>& fnFinish = nullptr);

#endif  // ZQ_TOOLS_ZQ_HOST_RUN_PORTS_H_
