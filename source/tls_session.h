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

// Whether the TLS library holds bytes of the connection that nobody has
// read: records already taken off the socket, decrypted or not, where a
// poll() of the socket cannot see them.
bool tlsHoldsUnreadBytes(CURL* pCurl);

#endif  // ZQ_SOURCE_TLS_SESSION_H_
