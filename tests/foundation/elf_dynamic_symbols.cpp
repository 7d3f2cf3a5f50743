#include "elf_dynamic_symbols.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace zqtest {

namespace {

// A typed view at an offset of the file, or null when it would run past the end.
template <typename T>
const T* at(const std::vector<char>& vecFile, uint64_t ullOffset, uint64_t ullCount = 1) {
  if (ullOffset > vecFile.size() || ullCount > (vecFile.size() - ullOffset) / sizeof(T)) {
    return nullptr;
  }
  return reinterpret_cast<const T*>(vecFile.data() + ullOffset);
}

}  // namespace

std::set<std::string> definedDynamicSymbols(const std::string& strPath, std::string* pstrError) {
  std::ifstream oFile(strPath, std::ios::binary);
  const std::vector<char> vecFile((std::istreambuf_iterator<char>(oFile)),
                                  std::istreambuf_iterator<char>());
  const Elf64_Ehdr* pstHeader = at<Elf64_Ehdr>(vecFile, 0);
  if (pstHeader == nullptr || memcmp(pstHeader->e_ident, ELFMAG, SELFMAG) != 0 ||
      pstHeader->e_ident[EI_CLASS] != ELFCLASS64) {
    *pstrError = "not a 64-bit ELF file: " + strPath;
    return {};
  }
  const Elf64_Shdr* pstSections =
      at<Elf64_Shdr>(vecFile, pstHeader->e_shoff, pstHeader->e_shnum);
  if (pstSections == nullptr) {
    *pstrError = "section headers out of range";
    return {};
  }
  std::set<std::string> setNames;
  bool bFound = false;
  for (uint16_t usIndex = 0; usIndex < pstHeader->e_shnum; ++usIndex) {
    const Elf64_Shdr& stSymtab = pstSections[usIndex];
    if (stSymtab.sh_type != SHT_DYNSYM) continue;
    bFound = true;
    if (stSymtab.sh_link >= pstHeader->e_shnum) break;
    const Elf64_Shdr& stStrtab = pstSections[stSymtab.sh_link];
    const uint64_t ullCount = stSymtab.sh_size / sizeof(Elf64_Sym);
    const Elf64_Sym* pstSymbols = at<Elf64_Sym>(vecFile, stSymtab.sh_offset, ullCount);
    const char* pcStrings = at<char>(vecFile, stStrtab.sh_offset, stStrtab.sh_size);
    if (pstSymbols == nullptr || pcStrings == nullptr) break;
    for (uint64_t ullSym = 0; ullSym < ullCount; ++ullSym) {
      const Elf64_Sym& stSym = pstSymbols[ullSym];
      if (stSym.st_shndx == SHN_UNDEF || stSym.st_name == 0 ||
          stSym.st_name >= stStrtab.sh_size) {
        continue;
      }
      setNames.insert(std::string(pcStrings + stSym.st_name,
                                  strnlen(pcStrings + stSym.st_name,
                                          stStrtab.sh_size - stSym.st_name)));
    }
    return setNames;
  }
  *pstrError = bFound ? "dynamic symbol table out of range" : "no dynamic symbol table";
  return {};
}

}  // namespace zqtest
