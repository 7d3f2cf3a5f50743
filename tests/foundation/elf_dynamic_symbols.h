// Reads the names that an ELF shared object defines in its dynamic symbol
// table: what a host's dlsym can find in it (as `nm -D --defined-only`),
// and the names it imports (as `nm -D --undefined-only`, without versions).
#ifndef ZQ_TESTS_FOUNDATION_ELF_DYNAMIC_SYMBOLS_H_
#define ZQ_TESTS_FOUNDATION_ELF_DYNAMIC_SYMBOLS_H_

#include <set>
#include <string>

namespace zqtest {

// The defined, named dynamic symbols of the ELF file (32- or 64-bit) at strPath.
// Sets strError and returns an empty set when the file cannot be read as one.
std::set<std::string> definedDynamicSymbols(const std::string& strPath, std::string* pstrError);
// The undefined, named dynamic symbols: what the object takes from others.
std::set<std::string> importedDynamicSymbols(const std::string& strPath, std::string* pstrError);

}  // namespace zqtest

#endif  // ZQ_TESTS_FOUNDATION_ELF_DYNAMIC_SYMBOLS_H_
