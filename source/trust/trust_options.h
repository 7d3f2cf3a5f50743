// CTrustOptions: what one fetcher's libcurl handle trusts for each camera,
// from the trust file (camera_trust.h), and the fetch report's trust line.
//
// Before each transfer apply() sets the handle's TLS options for the URL's
// camera (scheme https, host, port; no port means 443):
// - a camera with a pin: only its key is checked (CURLOPT_PINNEDPUBLICKEY),
//   with the certificate's name, issuer and dates left unchecked
//   (CURLOPT_SSL_VERIFYPEER and _VERIFYHOST off). libcurl checks a pin also
//   with both off, and a key that differs fails the transfer with
//   CURLE_SSL_PINNEDPUBKEYNOTMATCH;
// - every other camera: full verification, against the system store and,
//   in addition, the authorities of the file's authority lines, which are
//   added to the connection's own OpenSSL store (CURLOPT_SSL_CTX_FUNCTION).
//   libcurl's shared store cache and TLS session reuse are off then, so that
//   no connection made with those authorities outlives them.
// Until a trust file with a rule applies to a transfer of the handle,
// apply() sets nothing at all: the handle keeps libcurl's defaults, as
// without the feature (and it sets them back once the rules are gone).
// When the file (or an authority file it names) changes, each transfer
// takes a new connection until one has answered, so the new rules decide
// at once and no connection made under the old ones is used again.
//
// After the transfer report() writes, for HTTPS, the trust line
//
//   [CHttpConnectionSvr::getPicture] [PortID: N] fetch trust: T; key "K"
//
// right after the report line (fetch_report.h): T is "pin", "authority"
// (the chain leads to an authority of the trust file), "system" or
// "refused", K the pin of the key the camera showed. A kept connection
// repeats its connection's values. A key that is not the pinned one also
// gets a line of its own that says the camera's key changed.
//
// Owned by one fetcher and called under its serialisation; the table it
// holds stays alive from apply() to the end of the transfer.
#ifndef ZQ_SOURCE_TRUST_OPTIONS_H_
#define ZQ_SOURCE_TRUST_OPTIONS_H_

#include <stdint.h>

#include <memory>
#include <string>

#include <curl/curl.h>

#include "camera_trust.h"
#include "text/url_reading.h"

class CTrustOptions {
 public:
  explicit CTrustOptions(uint32_t ulPortID) : m_ulPortID(ulPortID) {}

  // False when an option could not be set (logged): the transfer must not run.
  bool apply(CURL* pCurl, const CUrlReading& oUrl) noexcept;
  // The trust line of the transfer just done, and a changed key's line.
  // pcError: libcurl's error text of the transfer (CURLOPT_ERRORBUFFER).
  // A camera refused for old TLS, a weak key or a SHA-1 signature also gets
  // a line that says which, and what the trust file needs for it.
  void report(CURL* pCurl, const CUrlReading& oUrl, CURLcode enCode,
              const char* pcError) noexcept;

 private:
  bool setOptions(CURL* pCurl, const tagTrustTable& stTable);
  void reportOldTls(CURL* pCurl, const CUrlReading& oUrl, CURLcode enCode,
                    const char* pcError) const;
  bool optionSet(CURLcode enCode, const char* pcOption) const;

  uint32_t m_ulPortID;
  std::shared_ptr<const tagTrustTable> m_pTable;
  bool m_bApplied = false;     // the handle carries options of a trust file
  uint64_t m_ullGeneration = 0;  // of the table the handle's connection was made with
  bool m_bFreshPending = false;  // no new connection has answered since the table changed
  bool m_bHttps = false;       // of the running transfer's URL
  std::string m_strCamera;     // "HOST:PORT" of it, lower case
  std::string m_strPins;       // the pins that apply to it, "" for none
  bool m_bOldTls = false;      // an old-tls line names it (and it is pinned)
  // What the trust line of the connection said, for a kept connection.
  std::string m_strTrust;
  std::string m_strKey;
};

#endif  // ZQ_SOURCE_TRUST_OPTIONS_H_
