// The options of the fetcher's libcurl handle: those that hold for every
// transfer, set at open and again after a reset (switchCamera).
#include "http_connection_svr.h"

#include <stdio.h>

#include "curl_residence.h"
#include "fetch_report.h"
#include "text/module_log.h"
#include "text/port_tag.h"
#include "zq_source_filter.h"

namespace {

// Pictures come over HTTP only: no local files, no other protocols, also
// not through a redirect.
constexpr const char* ALLOWED_PROTOCOLS = "http,https";
constexpr long ALLOWED_PROTOCOL_MASK = CURLPROTO_HTTP | CURLPROTO_HTTPS;

// The User-Agent as a header line of the handle's own, made once for the
// process: libcurl formats CURLOPT_USERAGENT's text into a new "User-Agent:"
// line, allocated, for every transfer; a line of CURLOPT_HTTPHEADER it adds
// to the request as it stands (3 K instructions less a picture). libcurl
// reads the list and never frees or changes it.
curl_slist* userAgentHeader() noexcept {
  static char s_acLine[64];
  static curl_slist s_stLine = {s_acLine, nullptr};
  static const bool s_bMade =
      snprintf(s_acLine, sizeof(s_acLine), "User-Agent: %s", httpUserAgent()) > 0;
  return s_bMade ? &s_stLine : nullptr;
}

}  // namespace

bool CHttpConnectionSvr::optionSet(CURLcode enCode, const char* pcOption) const {
  if (enCode == CURLE_OK) return true;
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s failed to set %s for one curl object.[Error: %d]", INIT_NAME,
              m_oTag.getText(), pcOption, static_cast<int>(enCode));
  return false;
}

// The text options exist from libcurl 7.85.0 on; an older libcurl answers
// CURLE_UNKNOWN_OPTION, and its bit-mask option sets the same protocols.
// The mask options are deprecated in newer headers, not removed.
bool CHttpConnectionSvr::restrictProtocols(bool bRedirects) {
  const char* const pcMaskName = bRedirects ? "CURLOPT_REDIR_PROTOCOLS" : "CURLOPT_PROTOCOLS";
#if LIBCURL_VERSION_NUM >= 0x075500
  const char* const pcTextName =
      bRedirects ? "CURLOPT_REDIR_PROTOCOLS_STR" : "CURLOPT_PROTOCOLS_STR";
  const CURLcode enCode = curl_easy_setopt(
      m_pCurl, bRedirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR,
      ALLOWED_PROTOCOLS);
  if (enCode != CURLE_UNKNOWN_OPTION) return optionSet(enCode, pcTextName);
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s this libcurl lacks %s.[Error: %d] Using %s instead.", INIT_NAME,
              m_oTag.getText(), pcTextName, static_cast<int>(enCode), pcMaskName);
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLoption enMask = bRedirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop
  return optionSet(curl_easy_setopt(m_pCurl, enMask, ALLOWED_PROTOCOL_MASK), pcMaskName);
}

// libcurl ends a name lookup at the connect bound, but then waits for its
// lookup thread to finish, for as long as the system's resolver tries
// (resolv.conf's timeout times attempts: 30 s and more), with the filter's
// lock held. CURLOPT_QUICK_EXIT (libcurl 7.87.0) lets the thread go
// instead: it ends by itself when the resolver gives up, in libcurl's code,
// which therefore stays loaded (curl_residence.h). Where libcurl cannot be
// kept, or lacks the option, the lookup keeps its wait.
bool CHttpConnectionSvr::boundNameLookups() {
#if LIBCURL_VERSION_NUM >= 0x075700
  if (!keepLibcurlLoaded()) return true;
  const CURLcode enCode = curl_easy_setopt(m_pCurl, CURLOPT_QUICK_EXIT, 1L);
  if (enCode != CURLE_UNKNOWN_OPTION) return optionSet(enCode, "CURLOPT_QUICK_EXIT");
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s this libcurl lacks %s.[Error: %d] A name lookup may outlast the connect "
              "bound.",
              INIT_NAME, m_oTag.getText(), "CURLOPT_QUICK_EXIT",
              static_cast<int>(enCode));
#endif
  return true;
}

bool CHttpConnectionSvr::setHandleOptions() {
  if (curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, read_callback) != CURLE_OK) return false;
  return
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, onHeader),
                "CURLOPT_HEADERFUNCTION") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, this), "CURLOPT_HEADERDATA") &&
      // One camera at a time: one kept-alive connection, so that a new
      // one replaces it (see keptSocket).
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_MAXCONNECTS, 1L), "CURLOPT_MAXCONNECTS") &&
      // Cameras are reached directly: "" makes libcurl ignore the
      // process's http_proxy, https_proxy and all_proxy, which would send
      // the pictures and their credentials through whatever proxy the
      // host's environment names.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_PROXY, ""), "CURLOPT_PROXY") &&
      // The host is multi-threaded: no signals for DNS time-outs.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL") &&
      restrictProtocols(false) && restrictProtocols(true) &&
      boundNameLookups() &&
      // Kept connections stay known to NATs and firewalls on the way,
      // which forget a connection idle for long (the first probe after
      // KEEPALIVE_IDLE_S, then every KEEPALIVE_INTERVAL_S while none is
      // answered); a camera gone for good then shows as a dead socket.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_TCP_KEEPALIVE, 1L), "CURLOPT_TCP_KEEPALIVE") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_S),
                "CURLOPT_TCP_KEEPIDLE") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S),
                "CURLOPT_TCP_KEEPINTVL") &&
      // The connect and total time-outs are set for each transfer, to
      // what is left of the fetch (CFetchClock); the silence bound is the
      // fetcher's own (onProgress), since libcurl's low-speed check
      // averages over seconds.
      // Credentials in the URL go out only once the camera's 401 has
      // named its scheme, Digest where it offers Digest: libcurl's
      // default would send them as Basic, in the clear, with the first
      // request. A URL without credentials sends no Authorization.
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_HTTPAUTH,
                                 static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST)),
                "CURLOPT_HTTPAUTH") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_HTTPHEADER, userAgentHeader()),
                "CURLOPT_HTTPHEADER") &&
      optionSet(curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, m_acCurlError),
                "CURLOPT_ERRORBUFFER") &&
      setReportOptions();
}

bool CHttpConnectionSvr::setReportOptions() {
  // What the transfer's record needs to see while it runs: the connection
  // chosen for each request (its TLS version, what it holds, the sockets
  // libcurl made for it, the addresses its connects went to), what arrives
  // (header lines and body chunks, in their own callbacks), and the
  // certificates of a new TLS connection. No CURLOPT_VERBOSE: libcurl
  // would format its debug texts for every transfer.
  return optionSet(curl_easy_setopt(m_pCurl, CURLOPT_PREREQFUNCTION, onRequestReady),
                   "CURLOPT_PREREQFUNCTION") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_PREREQDATA, this), "CURLOPT_PREREQDATA") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_SOCKOPTFUNCTION, onSocketMade),
                   "CURLOPT_SOCKOPTFUNCTION") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_SOCKOPTDATA, this), "CURLOPT_SOCKOPTDATA") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket),
                   "CURLOPT_OPENSOCKETFUNCTION") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_OPENSOCKETDATA, this),
                   "CURLOPT_OPENSOCKETDATA") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_XFERINFOFUNCTION, onProgress),
                   "CURLOPT_XFERINFOFUNCTION") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_XFERINFODATA, this),
                   "CURLOPT_XFERINFODATA") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_NOPROGRESS, 0L), "CURLOPT_NOPROGRESS") &&
         optionSet(curl_easy_setopt(m_pCurl, CURLOPT_CERTINFO, 1L), "CURLOPT_CERTINFO");
}
