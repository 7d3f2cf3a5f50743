#include "usage_errors.h"

#include <stdio.h>

#include <set>

namespace {

const char* const SUBCOMMANDS = "fetch, push, check, trust, dump or demo";

// The sub-command that argv names, or the first word that is no option
// and no sub-command; "" when there is none. Only the program's own
// options take a value before it.
std::string firstWord(int argc, char** argv, size_t uFrom, const std::set<std::string>& setKnown,
                      bool& bKnown) {
  static const std::set<std::string> s_setWithValue = {"--module", "--log-level"};
  for (int i = static_cast<int>(uFrom); i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--") return std::string();
    if (s_setWithValue.count(strArg) != 0) {
      ++i;
      continue;
    }
    if (!strArg.empty() && strArg[0] == '-') continue;
    bKnown = setKnown.count(strArg) != 0;
    return strArg;
  }
  bKnown = false;
  return std::string();
}

// An option before any sub-command that the program does not know, or "".
std::string strayOption(int argc, char** argv) {
  static const std::set<std::string> s_setKnown = {"--module", "--log-level", "-v",     "-vv",
                                                  "-vvv",     "--verbose",   "--version", "-h",
                                                  "--help"};
  for (int i = 1; i < argc; ++i) {
    std::string strArg = argv[i];
    if (strArg.empty() || strArg[0] != '-') continue;
    strArg = strArg.substr(0, strArg.find('='));
    if (s_setKnown.count(strArg) == 0) return strArg;
    if (strArg == "--module" || strArg == "--log-level") ++i;
  }
  return std::string();
}

// One line, after "zq-host: ", for a parser's message.
std::string oneLine(std::string strText) {
  for (char& c : strText) {
    if (c == '\n') c = ' ';
  }
  while (!strText.empty() && strText.back() == ' ') strText.pop_back();
  return strText;
}

// The deepest sub-command the parser got to, as "zq-host fetch".
std::string commandPath(CLI::App& oApp) {
  std::string strPath = "zq-host";
  CLI::App* pAt = &oApp;
  for (;;) {
    CLI::App* pNext = nullptr;
    for (CLI::App* pSub : pAt->get_subcommands()) pNext = pSub;
    if (pNext == nullptr) return strPath;
    strPath += " " + pNext->get_name();
    pAt = pNext;
  }
}

}  // namespace

bool reportUnknownSubcommand(int argc, char** argv, std::string& strFirst) {
  bool bKnown = false;
  strFirst = firstWord(argc, argv, 1, {"fetch", "push", "check", "trust", "dump", "demo"}, bKnown);
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "-h" || strArg == "--help" || strArg == "--version") return false;
  }
  if (!strFirst.empty() && !bKnown) {
    fprintf(stderr, "zq-host: unknown sub-command \"%s\"; the sub-commands are %s (see zq-host "
            "--help)\n", strFirst.c_str(), SUBCOMMANDS);
    return true;
  }
  if (strFirst != "dump") return false;
  bool bDumpKnown = false;
  size_t uAfter = 1;
  while (uAfter < static_cast<size_t>(argc) && std::string(argv[uAfter]) != "dump") ++uAfter;
  const std::string strWhat = firstWord(argc, argv, uAfter + 1, {"fetch", "push"}, bDumpKnown);
  if (strWhat.empty() || bDumpKnown) return false;
  fprintf(stderr, "zq-host: unknown sub-command \"dump %s\"; dump takes fetch or push (see "
          "zq-host dump --help)\n", strWhat.c_str());
  return true;
}

void reportParseError(CLI::App& oApp, const CLI::ParseError& e, int argc, char** argv,
                      const std::string& strFirst) {
  const std::string strStray = strFirst.empty() ? strayOption(argc, argv) : std::string();
  if (!strStray.empty()) {
    fprintf(stderr, "zq-host: unknown option %s (see zq-host --help)\n", strStray.c_str());
  } else if (strFirst.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    fprintf(stderr, "zq-host: a sub-command is required: %s (see zq-host --help)\n",
            SUBCOMMANDS);
  } else {
    fprintf(stderr, "zq-host: %s (see %s --help)\n", oneLine(e.what()).c_str(),
            commandPath(oApp).c_str());
  }
}
