// The module's face to the host: the five exports found by name, nothing
// else exported, and the host's packet descriptor laid out as the host's
// compiler lays it out for this architecture.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "elf_dynamic_symbols.h"
#include "module_loader.h"
#include "zelt_platform.h"
#include "zq_source_filter.h"

namespace {

const std::set<std::string> kExports = {"GloalFilterInital", "GloalFilterRelease",
                                        "createSourceFilter", "deleteSourceFilter",
                                        "getMediaOperateInstance"};

std::string realPath(const char* pcPath) {
  char acResolved[PATH_MAX];
  return realpath(pcPath, acResolved) ? std::string(acResolved) : std::string(pcPath);
}

TEST(Exports, EachResolvesByNameToTheModule) {
  zqtest::CModule& oModule = zqtest::module();
  const std::string strModule = realPath(zqtest::defaultModulePath());
  for (const std::string& strName : kExports) {
    SCOPED_TRACE(strName);
    void* pSymbol = dlsym(oModule.handle(), strName.c_str());
    ASSERT_NE(pSymbol, nullptr) << dlerror();
    Dl_info stInfo{};
    ASSERT_NE(dladdr(pSymbol, &stInfo), 0);
    ASSERT_NE(stInfo.dli_sname, nullptr);
    EXPECT_EQ(std::string(stInfo.dli_sname), strName);  // undecorated: C linkage
    EXPECT_EQ(realPath(stInfo.dli_fname), strModule);
  }
}

TEST(Exports, DynamicSymbolTableDefinesExactlyTheFive) {
  std::string strError;
  const std::set<std::string> setDefined =
      zqtest::definedDynamicSymbols(zqtest::defaultModulePath(), &strError);
  ASSERT_TRUE(strError.empty()) << strError;
  EXPECT_EQ(setDefined, kExports);
}

// The module runs each transfer with curl_easy_perform on its one easy
// handle, as a host that wraps or meters libcurl's easy calls expects: it
// imports the easy interface and the few functions beside it that it needs
// (the global set-up, URL parts, header reading), and no multi handle.
TEST(Imports, LibcurlThroughTheEasyInterfaceOnly) {
  std::string strError;
  const std::set<std::string> setImported =
      zqtest::importedDynamicSymbols(zqtest::defaultModulePath(), &strError);
  ASSERT_TRUE(strError.empty()) << strError;
  const std::set<std::string> setAllowed = {
      "curl_global_init", "curl_global_cleanup", "curl_version_info", "curl_easy_init",
      "curl_easy_setopt", "curl_easy_perform",   "curl_easy_getinfo", "curl_easy_header",
      "curl_easy_reset",  "curl_easy_strerror",  "curl_easy_cleanup", "curl_url",
      "curl_url_set",     "curl_url_get",        "curl_url_cleanup",  "curl_free"};
  std::set<std::string> setCurl;
  for (const std::string& strName : setImported) {
    if (strName.rfind("curl_", 0) == 0) setCurl.insert(strName);
  }
  for (const std::string& strName : setCurl) {
    EXPECT_EQ(setAllowed.count(strName), 1u) << "the module imports " << strName;
    EXPECT_NE(strName.rfind("curl_multi_", 0), 0u) << "a multi handle: " << strName;
  }
  // The transfer itself.
  EXPECT_EQ(setCurl.count("curl_easy_perform"), 1u);
  EXPECT_EQ(setCurl.count("curl_easy_init"), 1u);
}

TEST(Exports, SymbolReaderSeesThePlatformServicesInTheirOwnLibrary) {
  // The reader must find names where they are defined; the platform
  // services live outside the module.
  Dl_info stInfo{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ZELT_malloc), &stInfo), 0);
  std::string strError;
  const std::set<std::string> setDefined =
      zqtest::definedDynamicSymbols(stInfo.dli_fname, &strError);
  ASSERT_TRUE(strError.empty()) << strError;
  for (const char* pcName : {"ZELT_malloc", "ZELT_free", "ZELT_memcpy", "ZELT_memzero",
                             "ZELT_snprintf", "ZELT_strlen", "ZELT_msleep", "ZELT_getlasterr"}) {
    EXPECT_EQ(setDefined.count(pcName), 1u) << pcName;
  }
}

// The buffer address follows the length at the pointer's natural alignment:
// byte 28 in a 32-bit host, byte 32 (after 4 bytes of padding) in a 64-bit one.
constexpr size_t kAddressOffset = sizeof(void*) == 4 ? 28 : 32;

TEST(DataPacket, AccessorsUseTheLengthAtByte24AndTheAddressAfterIt) {
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a 32- or 64-bit host");
  static_assert(offsetof(CDataPacket, m_ulBufferLen) == 24, "");
  static_assert(offsetof(CDataPacket, m_pcBufferAddr) == kAddressOffset, "");
  CDataPacket stPacket;
  memset(&stPacket, 0xA5, sizeof(stPacket));
  char acBuffer[4];
  stPacket.setBufferLen(0x01020304u);
  stPacket.setBufferAddr(acBuffer);

  const unsigned char* pucRaw = reinterpret_cast<const unsigned char*>(&stPacket);
  uint32_t ulLen = 0;
  memcpy(&ulLen, pucRaw + 24, sizeof(ulLen));
  char* pcAddr = nullptr;
  memcpy(&pcAddr, pucRaw + kAddressOffset, sizeof(pcAddr));
  EXPECT_EQ(ulLen, 0x01020304u);
  EXPECT_EQ(pcAddr, acBuffer);
  EXPECT_EQ(stPacket.getBufferLen(), 0x01020304u);
  EXPECT_EQ(stPacket.getBufferAddr(), acBuffer);
  // The host's own bytes around the two fields are left alone (in a 64-bit
  // host bytes 28 to 31 are alignment padding, which the setters may touch).
  for (size_t i = 0; i < sizeof(stPacket); ++i) {
    if (i >= 24 && i < kAddressOffset + sizeof(char*)) continue;
    EXPECT_EQ(pucRaw[i], 0xA5) << "byte " << i;
  }
}

}  // namespace
