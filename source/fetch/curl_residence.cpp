#include "curl_residence.h"

#include <dlfcn.h>

#include <curl/curl.h>

namespace {

bool markResident() noexcept {
  // libcurl's own file, found by one of its functions that no test probe
  // stands in front of.
  Dl_info stInfo{};
  if (dladdr(reinterpret_cast<void*>(&curl_version_info), &stInfo) == 0 ||
      stInfo.dli_fname == nullptr) {
    return false;
  }
  // NOLOAD: only the copy already loaded. NODELETE stays with the object
  // after this reference is dropped again.
  void* pHandle = dlopen(stInfo.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (pHandle == nullptr) return false;
  dlclose(pHandle);
  return true;
}

}  // namespace

bool keepLibcurlLoaded() noexcept {
  static const bool s_bResident = markResident();
  return s_bResident;
}
