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
  // Dividing the room left, instead of multiplying the count, keeps a huge count from wrapping.
  // With 100 bytes, offset 90 and a 4-byte T, 10 / 4 gives 2, so a count of 3 is refused.
  if (ullOffset > vecFile.size() || ullCount > (vecFile.size() - ullOffset) / sizeof(T)) {
    return nullptr;
  }
  return reinterpret_cast<const T*>(vecFile.data() + ullOffset);
}

// The ELF structures of one class: a 32-bit module (i386) or a 64-bit one.
struct tagElf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
};
struct tagElf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
};

// The named dynamic symbols the file defines (bDefined) or imports.
template <typename Elf>
std::set<std::string> readNames(const std::vector<char>& vecFile, bool bDefined,
                                std::string* pstrError) {
  const typename Elf::Ehdr* pstHeader = at<typename Elf::Ehdr>(vecFile, 0);
  if (pstHeader == nullptr) {
    *pstrError = "ELF header out of range";
    return {};
  }
  const typename Elf::Shdr* pstSections =
      at<typename Elf::Shdr>(vecFile, pstHeader->e_shoff, pstHeader->e_shnum);
  if (pstSections == nullptr) {
    *pstrError = "section headers out of range";
    return {};
  }
  std::set<std::string> setNames;
  bool bFound = false;
  for (uint16_t usIndex = 0; usIndex < pstHeader->e_shnum; ++usIndex) {
    const typename Elf::Shdr& stSymtab = pstSections[usIndex];
    if (stSymtab.sh_type != SHT_DYNSYM) continue;
    bFound = true;
    if (stSymtab.sh_link >= pstHeader->e_shnum) break;
    const typename Elf::Shdr& stStrtab = pstSections[stSymtab.sh_link];
    const uint64_t ullCount = stSymtab.sh_size / sizeof(typename Elf::Sym);
    const typename Elf::Sym* pstSymbols =
        at<typename Elf::Sym>(vecFile, stSymtab.sh_offset, ullCount);
    const char* pcStrings = at<char>(vecFile, stStrtab.sh_offset, stStrtab.sh_size);
    if (pstSymbols == nullptr || pcStrings == nullptr) break;
    for (uint64_t ullSym = 0; ullSym < ullCount; ++ullSym) {
      const typename Elf::Sym& stSym = pstSymbols[ullSym];
      if ((stSym.st_shndx == SHN_UNDEF) == bDefined || stSym.st_name == 0 ||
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

std::set<std::string> dynamicSymbols(const std::string& strPath, bool bDefined,
                                     std::string* pstrError) {
  std::ifstream oFile(strPath, std::ios::binary);
  const std::vector<char> vecFile((std::istreambuf_iterator<char>(oFile)),
                                  std::istreambuf_iterator<char>());
  const unsigned char* pucIdent = at<unsigned char>(vecFile, 0, EI_NIDENT);
  if (pucIdent == nullptr || memcmp(pucIdent, ELFMAG, SELFMAG) != 0) {
    *pstrError = "not an ELF file: " + strPath;
    return {};
  }
  switch (pucIdent[EI_CLASS]) {
    case ELFCLASS32:
      return readNames<tagElf32>(vecFile, bDefined, pstrError);
    case ELFCLASS64:
      return readNames<tagElf64>(vecFile, bDefined, pstrError);
    default:
      *pstrError = "unknown ELF class: " + strPath;
      return {};
  }
}

}  // namespace

std::set<std::string> definedDynamicSymbols(const std::string& strPath, std::string* pstrError) {
  return dynamicSymbols(strPath, true, pstrError);
}

std::set<std::string> importedDynamicSymbols(const std::string& strPath, std::string* pstrError) {
  return dynamicSymbols(strPath, false, pstrError);
}

}  // namespace zqtest
