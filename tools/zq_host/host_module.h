// The module as a host holds it: dlopen'd, the five exports resolved by
// name, libcurl's global state set up once and released at the end.
#ifndef ZQ_TOOLS_ZQ_HOST_HOST_MODULE_H_
#define ZQ_TOOLS_ZQ_HOST_HOST_MODULE_H_

#include <string>

#include "zq_source_filter.h"

class CHostModule {
 public:
  CHostModule() = default;
  ~CHostModule();

  CHostModule(const CHostModule&) = delete;
  CHostModule& operator=(const CHostModule&) = delete;

  // Loads strPath and resolves the five exports, calling none of them. On
  // failure returns false with a one-line reason in strError (the
  // loader's own words for a module that does not load).
  bool open(const std::string& strPath, std::string& strError);
  // open(), then GloalFilterInital.
  bool load(const std::string& strPath, std::string& strError);

  PFN_createSourceFilter createSourceFilter = nullptr;
  PFN_deleteSourceFilter deleteSourceFilter = nullptr;
  PFN_getMediaOperateInstance getMediaOperateInstance = nullptr;

 private:
  void* m_pHandle = nullptr;
  bool m_bInitialised = false;
  PFN_GloalFilterInital m_pfnInitial = nullptr;
  PFN_GloalFilterRelease m_pfnRelease = nullptr;
};

// The libzq_image_source.so that belongs with this program, found through
// /proc/self/exe: in the installed layout (ZQ_MODULEDIR_FROM_BINDIR from the
// executable's folder, such as ../lib/x86_64-linux-gnu/zq-image-source) if
// it is there, else in ../lib as in a build folder.
std::string defaultModulePath();

// The help's words for the default module: its path where zq-host is
// installed with it; in a build folder (where the manual page is made) the
// rule, with the installed layout's folder relative to zq-host's.
std::string defaultModuleText();

// The version the module file names itself with, the one its HTTP
// User-Agent carries ("zq-image-source/1.0.0"): read from the file, since
// the module exports nothing but its five entry points. Empty if the file
// cannot be read or names none.
std::string moduleVersion(const std::string& strPath);

#endif  // ZQ_TOOLS_ZQ_HOST_HOST_MODULE_H_
