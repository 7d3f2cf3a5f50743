/*
 * Opens the module with dlopen and fills a table of function pointers from its exports; a missing
 * file or export ends the process with a message. module() hands out one shared, initialised
 * instance, while a CModule made directly leaves calling GloalFilterInital to its owner.
 */
#include "module_loader.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace zqtest {

namespace {

template <typename T>
T resolve(void* pHandle, const char* pcName) {
  void* pSymbol = dlsym(pHandle, pcName);
  if (pSymbol == nullptr) {
    fprintf(stderr, "module lacks export %s: %s\n", pcName, dlerror());
    abort();
  }
  return reinterpret_cast<T>(pSymbol);
}

}  // namespace

const char* defaultModulePath() { return ZQ_MODULE_PATH; }

CModule::CModule(const char* pcPath, bool bUnloadAtEnd)
    : m_pHandle(dlopen(pcPath, RTLD_NOW | RTLD_LOCAL)), m_bUnloadAtEnd(bUnloadAtEnd) {
  if (m_pHandle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", pcPath, dlerror());
    abort();
  }
  GloalFilterInital = resolve<PFN_GloalFilterInital>(m_pHandle, "GloalFilterInital");
  GloalFilterRelease = resolve<PFN_GloalFilterRelease>(m_pHandle, "GloalFilterRelease");
  createSourceFilter = resolve<PFN_createSourceFilter>(m_pHandle, "createSourceFilter");
  deleteSourceFilter = resolve<PFN_deleteSourceFilter>(m_pHandle, "deleteSourceFilter");
  getMediaOperateInstance =
      resolve<PFN_getMediaOperateInstance>(m_pHandle, "getMediaOperateInstance");
}

CModule::~CModule() {
  if (m_bUnloadAtEnd) dlclose(m_pHandle);
}

CModule& module() {
  // The static's initialiser runs once, even when several threads make the first call together.
  static CModule* s_pModule = [] {
    CModule* pModule = new CModule(defaultModulePath(), false);
    if (pModule->GloalFilterInital() != SRC_OK) {
      fprintf(stderr, "GloalFilterInital failed\n");
      abort();
    }
    return pModule;
  }();
  return *s_pModule;
}

}  // namespace zqtest
