// zq-host's usage errors: one line each on stderr, starting with
// "zq-host: ", naming the sub-command or option at fault and where its
// help is. The option parser's own messages are rewritten to that form.
#ifndef ZQ_TOOLS_ZQ_HOST_USAGE_ERRORS_H_
#define ZQ_TOOLS_ZQ_HOST_USAGE_ERRORS_H_

#include <string>

#include <CLI/CLI.hpp>

// Before parsing: true, after its line, when argv names a sub-command (or a
// sub-command of dump) that does not exist. strFirst: the first word of
// argv that is no option, "" if none.
bool reportUnknownSubcommand(int argc, char** argv, std::string& strFirst);

// The parser's error e as one line.
void reportParseError(CLI::App& oApp, const CLI::ParseError& e, int argc, char** argv,
                      const std::string& strFirst);

#endif  // ZQ_TOOLS_ZQ_HOST_USAGE_ERRORS_H_
