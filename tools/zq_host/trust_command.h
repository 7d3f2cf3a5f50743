// The command line of `zq-host trust URL [--yes]` (see trust.h).
#ifndef ZQ_TOOLS_ZQ_HOST_TRUST_COMMAND_H_
#define ZQ_TOOLS_ZQ_HOST_TRUST_COMMAND_H_

#include <string>

#include <CLI/CLI.hpp>

struct tagTrustArgs {
  std::string strUrl;
  bool bYes = false;
};

CLI::App* addTrust(CLI::App& oParent, tagTrustArgs& stArgs);

#endif  // ZQ_TOOLS_ZQ_HOST_TRUST_COMMAND_H_
