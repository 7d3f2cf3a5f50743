#include "tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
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

// The session's slot for the flag of tlsWatchCloseNotify.
int closeNotifySlot() {
  static const int s_iSlot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return s_iSlot;
}

void onTlsInfo(const SSL* pSsl, int iWhere, int iValue) {
  if ((iWhere & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (iValue & 0xFF) != SSL_AD_CLOSE_NOTIFY) {
    return;
  }
  bool* pbSeen = static_cast<bool*>(SSL_get_ex_data(pSsl, closeNotifySlot()));
  if (pbSeen != nullptr) *pbSeen = true;
}

// One SSL_peek, reading and writing the socket through a BIO of the
// fetcher's own: libcurl's BIOs go through its connection filters, which
// expect to be called inside a transfer step, and a KeyUpdate that asks
// for one back makes OpenSSL write while it reads. What OpenSSL takes off
// the socket stays in its own buffer, where libcurl's next read finds it.
int peekThroughSocket(SSL* pSsl, curl_socket_t iSocket, int* piError) {
  BIO* pOwn = BIO_new_socket(static_cast<int>(iSocket), BIO_NOCLOSE);
  BIO* pReader = SSL_get_rbio(pSsl);
  BIO* pWriter = SSL_get_wbio(pSsl);
  if (pOwn == nullptr || pReader == nullptr || pWriter == nullptr) {
    BIO_free(pOwn);
    return -2;
  }
  // Each SSL_set0_ call gives up one reference of the BIO it replaces: one
  // more of libcurl's is taken first, and pOwn has one for each of its uses.
  BIO_up_ref(pOwn);
  BIO_up_ref(pReader);
  BIO_up_ref(pWriter);
  SSL_set0_rbio(pSsl, pOwn);
  SSL_set0_wbio(pSsl, pOwn);
  char cByte = 0;
  size_t uRead = 0;
  const int iResult = SSL_peek_ex(pSsl, &cByte, 1, &uRead);
  *piError = iResult == 1 ? SSL_ERROR_NONE : SSL_get_error(pSsl, iResult);
  SSL_set0_rbio(pSsl, pReader);
  SSL_set0_wbio(pSsl, pWriter);
  return iResult;
}

}  // namespace

bool tlsAgreedHttp2(CURL* pCurl) {
  SSL* pSsl = sessionOf(pCurl);
  if (pSsl == nullptr) return false;
  const unsigned char* pucProtocol = nullptr;
  unsigned int uLength = 0;
  SSL_get0_alpn_selected(pSsl, &pucProtocol, &uLength);
  return uLength == 2 && pucProtocol[0] == 'h' && pucProtocol[1] == '2';
}

const char* tlsVersionOf(CURL* pCurl) {
  SSL* pSsl = sessionOf(pCurl);
  return pSsl != nullptr ? SSL_get_version(pSsl) : "";
}

ETlsKept tlsJudgeKept(CURL* pCurl, curl_socket_t iSocket) {
  SSL* pSsl = sessionOf(pCurl);
  if (pSsl == nullptr) return ETlsKept::NO_TLS;
  if (SSL_get_shutdown(pSsl) & SSL_RECEIVED_SHUTDOWN) return ETlsKept::UNREAD_INPUT;
  if (iSocket == CURL_SOCKET_BAD) {
    // SSL_has_pending counts the unprocessed records too, which SSL_pending
    // does not.
    return (SSL_has_pending(pSsl) != 0 || SSL_pending(pSsl) > 0) ? ETlsKept::UNREAD_INPUT
                                                                  : ETlsKept::CLEAN;
  }
  int iError = SSL_ERROR_NONE;
  const int iResult = peekThroughSocket(pSsl, iSocket, &iError);
  // Nothing stays queued for libcurl's next call into OpenSSL.
  ERR_clear_error();
  if (iResult == -2) {
    return (SSL_has_pending(pSsl) != 0 || SSL_pending(pSsl) > 0) ? ETlsKept::UNREAD_INPUT
                                                                  : ETlsKept::CLEAN;
  }
  // Only "wait for more" is clean: a byte for the reader, close_notify
  // (SSL_ERROR_ZERO_RETURN), an end without it or a broken record is not.
  return iResult != 1 && iError == SSL_ERROR_WANT_READ ? ETlsKept::CLEAN : ETlsKept::UNREAD_INPUT;
}

void tlsWatchCloseNotify(CURL* pCurl, bool* pbSeen) {
  SSL* pSsl = sessionOf(pCurl);
  if (pSsl == nullptr || closeNotifySlot() < 0) return;
  SSL_set_ex_data(pSsl, closeNotifySlot(), pbSeen);
  SSL_set_info_callback(pSsl, onTlsInfo);
}
