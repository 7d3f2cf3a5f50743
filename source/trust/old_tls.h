// Which of the refusals that an old-tls line (trust_file.h) lifts a failed
// TLS transfer was: old TLS (1.0 or 1.1), a weak key or a SHA-1 (or other
// weak digest) signature. Each is refused at the machine's OpenSSL
// security level; libcurl's code, the certificate check's result
// (CURLINFO_SSL_VERIFYRESULT) and libcurl's error text tell them apart.
// Shared by the module's log line and zq-host's check.
#ifndef ZQ_SOURCE_OLD_TLS_H_
#define ZQ_SOURCE_OLD_TLS_H_

#include <string>

enum class EOldTls { NONE, OLD_VERSION, WEAK_KEY, WEAK_SIGNATURE };

// lCurlCode: libcurl's code of the transfer; lVerifyResult: OpenSSL's
// X509_V_ERR_ code of the certificate check, 0 for none; strError: libcurl's
// error text ("" when there is none).
EOldTls oldTlsRefusal(long lCurlCode, long lVerifyResult, const std::string& strError);

// "speaks only old TLS (1.0 or 1.1)" and the like, to follow "the camera".
const char* oldTlsWords(EOldTls enWhich);

#endif  // ZQ_SOURCE_OLD_TLS_H_
