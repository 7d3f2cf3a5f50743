/*
 * Loads the filter module with dlopen, looks up its five exports by name, calls its initialiser
 * and pairs a successful start with one release on destruction. load() goes through open(), so a
 * caller that just wants to know whether a file is usable can stop at open() with nothing
 * initialised. The free functions need no loaded module: the default path is derived from the
 * running executable's, the help's wording from that path, and the version from a scan of the
 * file's bytes.
 */
#include "host_module.h"

#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// dlsym hands back void*; the exports are plain C functions.
template <typename T>
bool resolve(void* pHandle, const char* pcName, T& pfnOut, std::string& strMissing) {
  pfnOut = reinterpret_cast<T>(dlsym(pHandle, pcName));
  // Keeps the first missing name, so that open() can try all five exports and test strMissing once
  // at the end.
  if (pfnOut == nullptr && strMissing.empty()) strMissing = pcName;
  return pfnOut != nullptr;
}

}  // namespace

CHostModule::~CHostModule() {
  // The flag is set after the initialiser returned SRC_OK, so the pointer is resolved here, and a
  // module that was merely opened gets no release call.
  if (m_bInitialised) m_pfnRelease();
  // Not dlclose'd: hosts keep a filter module loaded for the life of the
  // process, and unloading it here would gain nothing at exit.
}

bool CHostModule::open(const std::string& strPath, std::string& strError) {
  // RTLD_NOW makes an unresolved function of the module fail here, with a reason from dlerror(),
  // instead of at the first call that needs it.
  m_pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_pHandle == nullptr) {
    const char* pcWhy = dlerror();
    strError = "cannot load module " + strPath + ": " + (pcWhy ? pcWhy : "unknown reason");
    return false;
  }
  std::string strMissing;
  resolve(m_pHandle, "GloalFilterInital", m_pfnInitial, strMissing);
  resolve(m_pHandle, "GloalFilterRelease", m_pfnRelease, strMissing);
  resolve(m_pHandle, "createSourceFilter", createSourceFilter, strMissing);
  resolve(m_pHandle, "deleteSourceFilter", deleteSourceFilter, strMissing);
  resolve(m_pHandle, "getMediaOperateInstance", getMediaOperateInstance, strMissing);
  if (!strMissing.empty()) {
    strError = "module " + strPath + " lacks the export " + strMissing;
    return false;
  }
  return true;
}

bool CHostModule::load(const std::string& strPath, std::string& strError) {
  if (!open(strPath, strError)) return false;
  const uint32_t ulInit = m_pfnInitial();
  if (ulInit != SRC_OK) {
    strError = "GloalFilterInital of " + strPath + " failed with result " + std::to_string(ulInit);
    return false;
  }
  m_bInitialised = true;
  return true;
}

std::string defaultModuleText() {
  const std::string strPath = defaultModulePath();
  static const std::string s_strBuildTail = "/../lib/libzq_image_source.so";
  // The length test comes first because the subtraction in compare() would wrap for a shorter
  // path. The tail matches because defaultModulePath() returns its build-folder path with the ".."
  // still in it.
  if (strPath.size() < s_strBuildTail.size() ||
      strPath.compare(strPath.size() - s_strBuildTail.size(), s_strBuildTail.size(),
                      s_strBuildTail) != 0) {
    return std::filesystem::path(strPath).lexically_normal().string();
  }
  return "the one installed with zq-host, " ZQ_MODULEDIR_FROM_BINDIR
         "/libzq_image_source.so from its folder; in a build folder "
         "../lib/libzq_image_source.so";
}

std::string defaultModulePath() {
  char acExe[PATH_MAX];
  // readlink() writes no terminating NUL, so the string below is built from the returned length.
  const ssize_t lLen = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
  if (lLen <= 0) return "libzq_image_source.so";  // left to the loader's search
  std::string strExe(acExe, static_cast<size_t>(lLen));
  const size_t uSlash = strExe.rfind('/');
  const std::string strBinDir = uSlash == std::string::npos ? "." : strExe.substr(0, uSlash);
  // Installed (cmake --install, the packages): the module's private folder.
  // In a build folder: ../lib, where the build puts it.
  const std::string strInstalled =
      strBinDir + "/" ZQ_MODULEDIR_FROM_BINDIR "/libzq_image_source.so";
  if (access(strInstalled.c_str(), F_OK) == 0) return strInstalled;
  return strBinDir + "/../lib/libzq_image_source.so";
}

std::string moduleVersion(const std::string& strPath) {
  std::ifstream oFile(strPath, std::ios::binary);
  if (!oFile) return std::string();
  const std::string strBytes((std::istreambuf_iterator<char>(oFile)),
                             std::istreambuf_iterator<char>());
  static const std::string s_strKey = "zq-image-source/";
  for (size_t uAt = strBytes.find(s_strKey); uAt != std::string::npos;
       uAt = strBytes.find(s_strKey, uAt + 1)) {
    // With "zq-image-source/1.0.0" and a NUL in the file, uEnd stops at the NUL and "1.0.0" is
    // returned. Where something else follows the digits and dots, the search resumes one byte
    // after this match.
    size_t uEnd = uAt + s_strKey.size();
    while (uEnd < strBytes.size() && (isdigit(static_cast<unsigned char>(strBytes[uEnd])) ||
                                      strBytes[uEnd] == '.')) {
      ++uEnd;
    }
    // The User-Agent text ends with its NUL; a version starts with a digit.
    if (uEnd > uAt + s_strKey.size() && uEnd < strBytes.size() && strBytes[uEnd] == '\0' &&
        isdigit(static_cast<unsigned char>(strBytes[uAt + s_strKey.size()]))) {
      return strBytes.substr(uAt + s_strKey.size(), uEnd - uAt - s_strKey.size());
    }
  }
  return std::string();
}
