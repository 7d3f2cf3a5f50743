// Small pieces of zq-host's wording shared by its output.
#ifndef ZQ_TOOLS_ZQ_HOST_WORDING_H_
#define ZQ_TOOLS_ZQ_HOST_WORDING_H_

#include <stdint.h>

#include <string>

// "1 packet", "3 packets"; pcPlural for words that do not take an "s".
inline std::string counted(uint64_t ullCount, const char* pcSingular,
                           const char* pcPlural = nullptr) {
  const std::string strWord = ullCount == 1 ? std::string(pcSingular)
                              : pcPlural    ? std::string(pcPlural)
                                            : std::string(pcSingular) + "s";
  return std::to_string(ullCount) + " " + strWord;
}

#endif  // ZQ_TOOLS_ZQ_HOST_WORDING_H_
