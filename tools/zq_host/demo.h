// zq-host demo: the whole module on one machine, with no network beyond
// 127.0.0.1. Makes sample PNG pictures, serves half of them over a loopback
// HTTP server and pushes the other half, on several ports at once, and
// checks every picture that comes out against its file byte for byte.
#ifndef ZQ_TOOLS_ZQ_HOST_DEMO_H_
#define ZQ_TOOLS_ZQ_HOST_DEMO_H_

#include <stdint.h>

#include <string>

#include "port_runner.h"

class CConsole;
class CHostModule;
class CModuleEvents;

struct tagDemoOptions {
  std::string strOutDir = "zq-host-demo";
  unsigned uPorts = 4;
  unsigned uRounds = 1;  // each round sends every sample once more
  tagPortOptions stPort;
};

// Exit code: 0 when every picture matched, 1 otherwise.
int runDemo(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
            const tagDemoOptions& stOptions);

#endif  // ZQ_TOOLS_ZQ_HOST_DEMO_H_
