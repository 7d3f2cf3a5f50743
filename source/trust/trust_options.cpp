#include "trust_options.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "key_pin.h"
#include "text/module_log.h"
#include "old_tls.h"
#include "text/outside_text.h"
#include "text/port_tag.h"

namespace {

constexpr const char* APPLY_NAME = "CTrustOptions::apply";
constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";
// libcurl's default lifetime of its shared store cache (CURLOPT_CA_CACHE_TIMEOUT).
constexpr long CA_CACHE_DEFAULT_SECONDS = 86400;

// libcurl's CURLOPT_SSL_CTX_FUNCTION: adds the trust file's authorities to
// the store of the connection being made, beside the system's.
CURLcode addModuleAuthorities(CURL*, void* pSslCtx, void* pData) {
  const tagTrustTable* pTable = static_cast<const tagTrustTable*>(pData);
  X509_STORE* pStore =
      pSslCtx != nullptr ? SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(pSslCtx)) : nullptr;
  if (pTable == nullptr || pStore == nullptr) return CURLE_OK;
  // An authority that the system store holds too is refused as a duplicate:
  // harmless, and its error must not reach libcurl's TLS calls.
  for (const std::shared_ptr<X509>& pCert : pTable->vecAuthorities) {
    X509_STORE_add_cert(pStore, pCert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

// The PEM texts of the certificates the camera sent, its own first, as
// libcurl lists them (CURLOPT_CERTINFO); empty when it kept no list.
std::vector<std::string> chainOf(CURL* pCurl) {
  std::vector<std::string> vecPems;
  curl_certinfo* pstCerts = nullptr;
  if (curl_easy_getinfo(pCurl, CURLINFO_CERTINFO, &pstCerts) != CURLE_OK || pstCerts == nullptr ||
      pstCerts->certinfo == nullptr) {
    return vecPems;
  }
  for (int i = 0; i < pstCerts->num_of_certs; ++i) {
    for (const curl_slist* pItem = pstCerts->certinfo[i]; pItem != nullptr; pItem = pItem->next) {
      if (pItem->data != nullptr && strncmp(pItem->data, "Cert:", 5) == 0) {
        vecPems.emplace_back(pItem->data + 5);
        break;
      }
    }
  }
  return vecPems;
}

using CX509 = std::unique_ptr<X509, decltype(&X509_free)>;

CX509 certificateOf(const std::string& strPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> pBio(
      BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())), &BIO_free);
  return CX509(pBio ? PEM_read_bio_X509(pBio.get(), nullptr, nullptr, nullptr) : nullptr,
               &X509_free);
}

// Whether the camera's chain leads to one of the trust file's authorities
// (and is valid on its own terms: dates, constraints).
bool ledByModuleAuthority(const std::vector<std::string>& vecChain,
                          const tagTrustTable& stTable) {
  if (vecChain.empty() || stTable.vecAuthorities.empty()) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> pStore(X509_STORE_new(),
                                                                 &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> pContext(X509_STORE_CTX_new(),
                                                                           &X509_STORE_CTX_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> pUntrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* pStack) { sk_X509_pop_free(pStack, X509_free); });
  CX509 pLeaf = certificateOf(vecChain[0]);
  if (!pStore || !pContext || !pUntrusted || !pLeaf) return false;
  for (const std::shared_ptr<X509>& pCert : stTable.vecAuthorities) {
    X509_STORE_add_cert(pStore.get(), pCert.get());
  }
  for (size_t u = 1; u < vecChain.size(); ++u) {
    CX509 pCert = certificateOf(vecChain[u]);
    if (pCert && sk_X509_push(pUntrusted.get(), pCert.get()) > 0) pCert.release();
  }
  const bool bLed =
      X509_STORE_CTX_init(pContext.get(), pStore.get(), pLeaf.get(), pUntrusted.get()) == 1 &&
      X509_verify_cert(pContext.get()) == 1;
  ERR_clear_error();
  return bLed;
}

// A key's pin as the module wrote it ("sha256//" and the base64 of a hash
// it computed) is shown as it is: cleaned as outside text, its base64
// would read as a path segment of name=value items and be masked.
std::string shownKey(const std::string& strKey) {
  return isKeyPin(strKey) ? strKey : cleanOutsideText(strKey);
}

// "host:port" of a URL as libcurl reads it (lower case), "" when it reads none.
std::string cameraOfUrl(const CUrlReading& oUrl) {
  return oUrl.isRead() ? trustHostOf(oUrl.host()) + ":" + oUrl.portText() : "";
}

}  // namespace

bool CTrustOptions::optionSet(CURLcode enCode, const char* pcOption) const {
  if (enCode == CURLE_OK) return true;
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s failed to set %s.[Error: %d]",
              APPLY_NAME, CPortTag(m_ulPortID).getText(), pcOption, static_cast<int>(enCode));
  return false;
}

bool CTrustOptions::apply(CURL* pCurl, const CUrlReading& oUrl) noexcept try {
  m_pTable = CCameraTrust::instance().current(m_ulPortID);
  m_strCamera.clear();
  m_strPins.clear();
  m_bOldTls = false;
  // The camera as libcurl reads the URL for the transfer (url_reading.h).
  m_bHttps = oUrl.isHttps();
  // libcurl's defaults, untouched: the scheme alone tells whether the
  // transfer gets a trust line.
  if (!m_bApplied && m_pTable->empty()) return true;
  m_strCamera = cameraOfUrl(oUrl);
  if (m_bHttps && oUrl.port() > 0 && oUrl.port() <= 65535) {
    const uint16_t usPort = static_cast<uint16_t>(oUrl.port());
    m_strPins = m_pTable->stRules.pinsOf(oUrl.host(), usPort);
    m_bOldTls = m_pTable->stRules.oldTlsOf(oUrl.host(), usPort);
  }
  if (!setOptions(pCurl, *m_pTable)) return false;
  // Until a new connection has answered, one made under an older reading
  // may still wait in libcurl's cache: the options stay in charge.
  m_bApplied = !m_pTable->empty() || m_bFreshPending;
  return true;
} catch (...) {
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s out of memory.", APPLY_NAME,
              CPortTag(m_ulPortID).getText());
  return false;
}

bool CTrustOptions::setOptions(CURL* pCurl, const tagTrustTable& stTable) {
  const bool bPinned = !m_strPins.empty();
  m_bOldTls = m_bOldTls && bPinned;
  const bool bAuthorities = !bPinned && !stTable.vecAuthorities.empty();
  bool bOk =
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, bPinned ? 0L : 1L),
                "CURLOPT_SSL_VERIFYPEER") &&
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, bPinned ? 0L : 2L),
                "CURLOPT_SSL_VERIFYHOST") &&
      optionSet(curl_easy_setopt(pCurl, CURLOPT_PINNEDPUBLICKEY,
                                 bPinned ? m_strPins.c_str() : nullptr),
                "CURLOPT_PINNEDPUBLICKEY") &&
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSL_CTX_FUNCTION,
                                 bAuthorities ? addModuleAuthorities : nullptr),
                "CURLOPT_SSL_CTX_FUNCTION") &&
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSL_CTX_DATA,
                                 bAuthorities ? const_cast<tagTrustTable*>(&stTable) : nullptr),
                "CURLOPT_SSL_CTX_DATA") &&
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSL_SESSIONID_CACHE, bAuthorities ? 0L : 1L),
                "CURLOPT_SSL_SESSIONID_CACHE") &&
      // Old TLS for a pinned camera of an old-tls line alone; every other
      // camera keeps libcurl's and the machine's defaults. libcurl keeps
      // connections of other TLS settings apart, so none is shared.
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSLVERSION,
                                 m_bOldTls ? static_cast<long>(CURL_SSLVERSION_TLSv1_0)
                                           : static_cast<long>(CURL_SSLVERSION_DEFAULT)),
                "CURLOPT_SSLVERSION") &&
      optionSet(curl_easy_setopt(pCurl, CURLOPT_SSL_CIPHER_LIST,
                                 m_bOldTls ? OLD_TLS_CIPHERS : nullptr),
                "CURLOPT_SSL_CIPHER_LIST");
#if LIBCURL_VERSION_NUM >= 0x075700
  // A cached store would carry the added authorities to later connections.
  bOk = bOk && optionSet(curl_easy_setopt(pCurl, CURLOPT_CA_CACHE_TIMEOUT,
                                          bAuthorities ? 0L : CA_CACHE_DEFAULT_SECONDS),
                         "CURLOPT_CA_CACHE_TIMEOUT");
#endif
  // A connection made under another reading of the file is not reused:
  // every transfer takes a new one until one has answered, which replaces
  // the old in libcurl's cache (one connection, CURLOPT_MAXCONNECTS). A
  // refused handshake leaves the old one there.
  if (bOk && stTable.ullGeneration != m_ullGeneration) {
    m_bFreshPending = true;
    m_ullGeneration = stTable.ullGeneration;
    m_strTrust.clear();
    m_strKey.clear();
  }
  if (bOk && m_bFreshPending) {
    bOk = optionSet(curl_easy_setopt(pCurl, CURLOPT_FRESH_CONNECT, 1L), "CURLOPT_FRESH_CONNECT");
  }
  return bOk;
}

void CTrustOptions::reportOldTls(CURL* pCurl, const CUrlReading& oUrl, CURLcode enCode,
                                 const char* pcError) const {
  long lVerify = 0;
  curl_easy_getinfo(pCurl, CURLINFO_SSL_VERIFYRESULT, &lVerify);
  const EOldTls enWhich =
      oldTlsRefusal(static_cast<long>(enCode), lVerify, pcError != nullptr ? pcError : "");
  if (enWhich == EOldTls::NONE || m_bOldTls) return;
  // The host and port as libcurl read them, only of a URL that reads one way.
  // Without a trust file's rule apply() did not read the URL's camera.
  const std::string strRead = m_strCamera.empty() ? cameraOfUrl(oUrl) : m_strCamera;
  const bool bShown = oUrl.isShown() && !strRead.empty();
  const std::string strCamera = bShown ? strRead : "of this URL";
  const std::string strLine = bShown ? "old-tls " + strRead : "old-tls HOST:PORT";
  const std::string strNeeds =
      !m_strPins.empty()
          ? "the line " + strLine + " beside its pin"
          : "its pin line and the line " + strLine + " (zq-host trust URL writes both)";
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s the camera %s %s, which this machine's TLS settings refuse. No picture. "
              "To allow it for this camera alone, the trust file needs %s",
              FETCH_NAME, CPortTag(m_ulPortID).getText(),
              COutsideText(strCamera.c_str()).getText(), oldTlsWords(enWhich),
              COutsideText(strNeeds.c_str()).getText());
}

void CTrustOptions::report(CURL* pCurl, const CUrlReading& oUrl, CURLcode enCode,
                           const char* pcError) noexcept try {
  long lNewConnections = 0;
  if (m_bFreshPending && enCode == CURLE_OK &&
      curl_easy_getinfo(pCurl, CURLINFO_NUM_CONNECTS, &lNewConnections) == CURLE_OK &&
      lNewConnections > 0) {
    m_bFreshPending = false;
  }
  if (!m_bHttps || !m_pTable) return;
  if (enCode != CURLE_OK) reportOldTls(pCurl, oUrl, enCode, pcError);
  const std::vector<std::string> vecChain = chainOf(pCurl);
  // A chain that leads to no authority stops the handshake before libcurl
  // lists the certificates: that refusal shows no key.
  if (enCode == CURLE_SSL_PINNEDPUBKEYNOTMATCH || enCode == CURLE_PEER_FAILED_VERIFICATION) {
    m_strKey = vecChain.empty() ? "" : keyPinOfPem(vecChain[0]);
    m_strTrust = "refused";
  } else if (!vecChain.empty()) {
    m_strKey = keyPinOfPem(vecChain[0]);
    if (!m_strPins.empty()) {
      m_strTrust = "pin";
    } else {
      m_strTrust = ledByModuleAuthority(vecChain, *m_pTable) ? "authority" : "system";
    }
  } else {
    // Without a certificate list only a kept connection that answered has
    // a trust: its connection's.
    long lConnects = 0;
    long lStatus = 0;
    curl_easy_getinfo(pCurl, CURLINFO_NUM_CONNECTS, &lConnects);
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lStatus);
    if (lConnects != 0 || lStatus == 0 || m_strTrust.empty()) return;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s fetch trust: %s; key \"%s\"", FETCH_NAME,
              CPortTag(m_ulPortID).getText(), m_strTrust.c_str(),
              shownKey(m_strKey).c_str());
  if (enCode != CURLE_SSL_PINNEDPUBKEYNOTMATCH) return;
  // The host and port as libcurl read them, only of a URL that reads one way.
  const std::string strCamera = oUrl.isShown() ? m_strCamera : "of this URL";
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s the camera %s showed another key than the trust file pins: the camera's "
              "key changed (a new camera, or someone in between). No picture. It showed %s",
              FETCH_NAME, CPortTag(m_ulPortID).getText(), COutsideText(strCamera.c_str()).getText(),
              shownKey(m_strKey).c_str());
} catch (...) {
  // Out of memory while reading the certificate: no trust line.
}
