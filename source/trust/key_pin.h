// The pin of a certificate's public key as libcurl's CURLOPT_PINNEDPUBLICKEY
// takes it: "sha256//" and the base64 of the SHA-256 of the DER-encoded
// SubjectPublicKeyInfo. The module shows the key a camera presented; zq-host
// prints it as the line to add to the trust file.
#ifndef ZQ_SOURCE_KEY_PIN_H_
#define ZQ_SOURCE_KEY_PIN_H_

#include <string>

#include <openssl/x509.h>

// "" when the key cannot be read. Never throws.
std::string keyPinOf(X509* pCertificate) noexcept;
// Of the first certificate in a PEM text; "" when there is none.
std::string keyPinOfPem(const std::string& strPem) noexcept;

#endif  // ZQ_SOURCE_KEY_PIN_H_
