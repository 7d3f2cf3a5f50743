#include "tls_session.h"

#include <openssl/ssl.h>

namespace {

SSL* sessionOf(CURL* pCurl) {
  curl_tlssessioninfo* pstInfo = nullptr;
  if (curl_easy_getinfo(pCurl, CURLINFO_TLS_SSL_PTR, &pstInfo) != CURLE_OK || pstInfo == nullptr ||
      pstInfo->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(pstInfo->internals);
}

}  // namespace

const char* tlsVersionOf(CURL* pCurl) {
  SSL* pSsl = sessionOf(pCurl);
  return pSsl != nullptr ? SSL_get_version(pSsl) : "";
}

bool tlsHoldsUnreadBytes(CURL* pCurl) {
  SSL* pSsl = sessionOf(pCurl);
  // SSL_has_pending counts the unprocessed records too, which SSL_pending
  // does not.
  return pSsl != nullptr && (SSL_has_pending(pSsl) != 0 || SSL_pending(pSsl) > 0);
}
