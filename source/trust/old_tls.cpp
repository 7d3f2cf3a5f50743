/*
 * Sorts a failed transfer into one kind of refusal and words that kind for a message. libcurl's
 * code picks the branch; within it the verify result or fragments of the error text decide, and
 * the first match wins.
 */
#include "old_tls.h"

#include <openssl/x509_vfy.h>

namespace {

constexpr long CURL_TLS_CONNECT = 35;  // CURLE_SSL_CONNECT_ERROR
constexpr long CURL_PEER_VERIFY = 60;  // CURLE_PEER_FAILED_VERIFICATION

bool holds(const std::string& strText, const char* pcPart) {
  return strText.find(pcPart) != std::string::npos;
}

}  // namespace

EOldTls oldTlsRefusal(long lCurlCode, long lVerifyResult, const std::string& strError) {
  // A failed certificate check is settled inside this branch: with code 60, a text holding
  // "unsupported protocol" still gives NONE.
  if (lCurlCode == CURL_PEER_VERIFY) {
    // Either sign is enough, so a verify result of 0 is still recognised by its text.
    if (lVerifyResult == X509_V_ERR_EE_KEY_TOO_SMALL || lVerifyResult == X509_V_ERR_CA_KEY_TOO_SMALL ||
        holds(strError, "key too weak")) {
      return EOldTls::WEAK_KEY;
    }
    if (lVerifyResult == X509_V_ERR_CA_MD_TOO_WEAK || holds(strError, "digest algorithm too weak")) {
      return EOldTls::WEAK_SIGNATURE;
    }
    return EOldTls::NONE;
  }
  if (lCurlCode != CURL_TLS_CONNECT) return EOldTls::NONE;
  // OpenSSL's reasons, as libcurl passes them on.
  if (holds(strError, "legacy sigalg") || holds(strError, "md too weak")) {
    return EOldTls::WEAK_SIGNATURE;
  }
  if (holds(strError, "key too small") || holds(strError, "ee key too small")) {
    return EOldTls::WEAK_KEY;
  }
  if (holds(strError, "unsupported protocol") || holds(strError, "protocol version") ||
      holds(strError, "no protocols available") || holds(strError, "version too low")) {
    return EOldTls::OLD_VERSION;
  }
  return EOldTls::NONE;
}

const char* oldTlsWords(EOldTls enWhich) {
  switch (enWhich) {
    case EOldTls::OLD_VERSION:
      return "speaks only old TLS (1.0 or 1.1)";
    case EOldTls::WEAK_KEY:
      return "has a key too weak for this machine's TLS (such as RSA of 1024 bits)";
    case EOldTls::WEAK_SIGNATURE:
      return "signs with SHA-1 (in its certificate, or in its handshake as TLS 1.0 and 1.1 do)";
    case EOldTls::NONE:
      break;
  }
  // NONE ends here with an empty text, so a caller must test for it before building a sentence.
  return "";
}
