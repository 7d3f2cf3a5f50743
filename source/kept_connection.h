// Whether a kept-alive connection is still clean: nothing waits on it that
// the camera sent past its last answer (more bytes than its framing said,
// its close, an error). Read as the next answer, such bytes would make a
// picture of leftovers, or an answer libcurl refuses.
//
// Bytes can wait in two places: on the socket, where poll() sees them, and
// over TLS also inside the TLS library, which reads whole records off the
// socket and keeps what libcurl has not asked for yet.
#ifndef ZQ_SOURCE_KEPT_CONNECTION_H_
#define ZQ_SOURCE_KEPT_CONNECTION_H_

#include <curl/curl.h>

// A connection as CURLOPT_PREREQFUNCTION names it: its two ends. While a
// connection lives no other has the same ends, so the same ends in the
// next call mean the request goes over the connection of the last one.
struct tagConnectionEnds {
  char acPeer[64];
  char acLocal[64];
  int iPeerPort;
  int iLocalPort;
};

// The ends from the callback's arguments (null texts read as "").
tagConnectionEnds connectionEnds(const char* pcPeer, const char* pcLocal, int iPeerPort,
                                 int iLocalPort);
bool sameEnds(const tagConnectionEnds& stA, const tagConnectionEnds& stB);

// True when something waits on the socket: bytes, an end or an error.
bool socketHasInput(curl_socket_t iSocket);

// Within CURLOPT_PREREQFUNCTION, for the connection with these ends: true
// when the TLS library holds unread bytes of it, or its socket has input.
// The socket is libcurl's CURLINFO_ACTIVESOCKET, taken only when its own
// ends are those of the connection.
bool connectionHoldsBytes(CURL* pCurl, const tagConnectionEnds& stEnds);

#endif  // ZQ_SOURCE_KEPT_CONNECTION_H_
