// A shared library that stands between the module and libcurl in tests.
//
// It defines the libcurl functions the module calls to make, set up and
// free its handles and to start transfers, counts every call of the
// module's and forwards it to the real libcurl (dlopen("libcurl.so.4") + dlsym).
// Refused options let a test play an older libcurl. A
// test program links it ahead of everything else, so that the dynamic linker
// binds the module's libcurl references (also those of a module loaded later
// with dlopen) to these definitions. curl_global_init and curl_easy_init can
// be made to fail without reaching libcurl.
#ifndef ZQ_TESTS_SUPPORT_CURL_PROBE_H_
#define ZQ_TESTS_SUPPORT_CURL_PROBE_H_

#include <stdint.h>

namespace zqtest {

struct tagCurlProbeCounts {
  uint64_t ullGlobalInit;
  uint64_t ullGlobalCleanup;
  uint64_t ullEasyInit;
  uint64_t ullEasyCleanup;
  uint64_t ullEasySetopt;
  uint64_t ullTransfers;  // curl_easy_perform: transfers started
  long lLastGlobalInitFlags;  // the flags of the last curl_global_init, 0 if none
  // curl_easy_setopt calls that touch TLS verification or the trust store
  // (CURLOPT_SSL_VERIFYPEER, _VERIFYHOST, CAINFO, CAPATH, CAINFO_BLOB,
  // SSL_OPTIONS, PROXY_SSL_VERIFYPEER, PROXY_SSL_VERIFYHOST).
  uint64_t ullTlsSetopt;

  uint64_t total() const {
    return ullGlobalInit + ullGlobalCleanup + ullEasyInit + ullEasyCleanup +
           ullEasySetopt + ullTransfers;
  }
};

// Calls seen since the last reset, failed (injected) ones included.
tagCurlProbeCounts curlProbeCounts();
// Zeroes the counters and cancels armed failures.
void curlProbeReset();

// The next ulTimes curl_global_init calls return iCurlCode (a CURLcode other
// than CURLE_OK) without calling libcurl.
void curlProbeFailGlobalInit(int iCurlCode, uint32_t ulTimes = 1);
// The next ulTimes curl_easy_init calls return null without calling libcurl.
void curlProbeFailEasyInit(uint32_t ulTimes = 1);

// Until the next reset, curl_easy_setopt answers iCurlCode for the option
// iOption without calling libcurl, as a libcurl that lacks the option does
// (CURLE_UNKNOWN_OPTION) or one that rejects its value. Up to 4 options.
void curlProbeRefuseOption(int iOption, int iCurlCode = 48 /* CURLE_UNKNOWN_OPTION */);
// From now on, every transfer (curl_easy_perform) first points its handle at this CA
// bundle (CURLOPT_CAINFO), so that this test process alone trusts the
// tests' own authority; the machine's trust store stays as it is, and
// verification stays on. Null or "" returns to libcurl's default store. A
// program started with the probe in LD_PRELOAD takes the path from
// ZQ_CURL_PROBE_CA_FILE, until a call sets another.
void curlProbeUseCaFile(const char* pcPath);

// True when the process-wide definition of curl_easy_init is the probe's,
// i.e. the probe really sits in front of libcurl.
bool curlProbeInterposes();

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_CURL_PROBE_H_
