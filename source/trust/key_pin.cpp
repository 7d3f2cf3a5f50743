/*
 * Reduces a certificate to the text by which libcurl recognises its key. Only the public key goes
 * into the hash, so a certificate renewed with the same key keeps its pin. PEM text is parsed
 * first and takes the same path; text that does not parse arrives there as a null certificate and
 * comes back empty.
 */
#include "key_pin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

std::string keyPinOf(X509* pCertificate) noexcept try {
  X509_PUBKEY* pKey = pCertificate != nullptr ? X509_get_X509_PUBKEY(pCertificate) : nullptr;
  if (pKey == nullptr) return "";
  unsigned char* pucDer = nullptr;
  // Given a null pointer, OpenSSL allocates the DER buffer itself, so it must be freed after
  // hashing.
  const int iLength = i2d_X509_PUBKEY(pKey, &pucDer);
  if (iLength <= 0 || pucDer == nullptr) return "";
  unsigned char aucDigest[SHA256_DIGEST_LENGTH];
  SHA256(pucDer, static_cast<size_t>(iLength), aucDigest);
  OPENSSL_free(pucDer);
  // 32 bytes are 44 base64 characters; EVP_EncodeBlock ends them with '\0'.
  unsigned char aucBase64[48];
  EVP_EncodeBlock(aucBase64, aucDigest, sizeof(aucDigest));
  return "sha256//" + std::string(reinterpret_cast<const char*>(aucBase64));
} catch (...) {
  return "";
}

std::string keyPinOfPem(const std::string& strPem) noexcept {
  std::unique_ptr<BIO, decltype(&BIO_free)> pBio(
      BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())), &BIO_free);
  if (!pBio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> pCert(
      PEM_read_bio_X509(pBio.get(), nullptr, nullptr, nullptr), &X509_free);
  return keyPinOf(pCert.get());
}
