// What the fetcher reads of a transfer's TLS session. libcurl hands out the
// TLS library's own object (CURLINFO_TLS_SSL_PTR) only while a transfer
// holds its connection, so these are called from libcurl's callbacks. The
// module's libcurl is Debian's OpenSSL build (libcurl4); with any other TLS
// library they read nothing.
#ifndef ZQ_SOURCE_TLS_SESSION_H_
#define ZQ_SOURCE_TLS_SESSION_H_

#include <curl/curl.h>

// The protocol version of the connection the transfer uses ("TLSv1.3"), or
// "" when it has no TLS (or none that can be read).
const char* tlsVersionOf(CURL* pCurl);

// Whether the connection the transfer uses agreed on HTTP/2 in its TLS
// handshake (ALPN "h2"). libcurl reports HTTP/2 for an answer whose status
// line says "HTTP/2" over any connection; only the handshake says what the
// connection speaks.
bool tlsAgreedHttp2(CURL* pCurl);

// What a kept TLS connection holds past its last answer.
enum class ETlsKept {
  NO_TLS,  // the connection has no TLS session that can be read
  CLEAN,   // nothing, or only TLS handshake messages (tickets, KeyUpdate)
  UNREAD_INPUT,  // application bytes, the camera's close_notify, or an error
};

// Reads what waits for the connection, on iSocket (its socket) and inside
// the TLS library, without taking any application byte: TLS 1.3 lets a
// server send a NewSessionTicket or a KeyUpdate at any time, and the TLS
// library takes those in as it looks; what it then holds for the reader
// is what spoils the connection. iSocket is CURL_SOCKET_BAD when unknown:
// then only what the TLS library already holds is judged.
ETlsKept tlsJudgeKept(CURL* pCurl, curl_socket_t iSocket);

// From now on, the camera's close_notify on the transfer's connection sets
// *pbSeen. The flag must outlive the connection's use by this transfer.
void tlsWatchCloseNotify(CURL* pCurl, bool* pbSeen);

#endif  // ZQ_SOURCE_TLS_SESSION_H_
