// Loads the built module the way a host does: dlopen, then the five exports
// resolved by name.
#ifndef ZQ_TESTS_SUPPORT_MODULE_LOADER_H_
#define ZQ_TESTS_SUPPORT_MODULE_LOADER_H_

#include <string>

#include "zq_source_filter.h"

namespace zqtest {

// The module path the build put next to the tests (ZQ_MODULE_PATH).
const char* defaultModulePath();

class CModule {
 public:
  // Loads pcPath and resolves all five exports; aborts the test program
  // with a message if either fails. With bUnloadAtEnd false the module
  // stays loaded until the process exits, as hosts normally keep it.
  explicit CModule(const char* pcPath = defaultModulePath(), bool bUnloadAtEnd = true);
  ~CModule();

  CModule(const CModule&) = delete;
  CModule& operator=(const CModule&) = delete;

  PFN_GloalFilterInital GloalFilterInital;
  PFN_GloalFilterRelease GloalFilterRelease;
  PFN_createSourceFilter createSourceFilter;
  PFN_deleteSourceFilter deleteSourceFilter;
  PFN_getMediaOperateInstance getMediaOperateInstance;

  void* handle() const { return m_pHandle; }

 private:
  void* m_pHandle;
  bool m_bUnloadAtEnd;
};

// The process-wide module, loaded once and never unloaded, with libcurl
// initialised.
CModule& module();

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_MODULE_LOADER_H_
