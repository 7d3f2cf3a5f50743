// Whether a kept-alive connection is still clean: nothing waits on it that
// the camera sent past its last answer (more bytes than its framing said,
// its close, an error). Read as the next answer, such bytes would make a
// picture of leftovers, or an answer libcurl refuses.
//
// Bytes can wait in two places: on the socket, where poll() sees them, and
// over TLS also inside the TLS library, which reads whole records off the
// socket and keeps what libcurl has not asked for yet. Over TLS a readable
// socket proves nothing: TLS 1.3 lets a camera send a session ticket or a
// KeyUpdate after an answer, which are no bytes of any answer. So a kept TLS
// connection is judged by what the TLS library holds for the reader once
// it has taken in what waits on the socket (tls_session.h), a plain one by
// its socket. Over HTTP/2 every frame names its stream and libcurl's HTTP/2
// layer reads the frames that are no answer (PING, SETTINGS) itself: there
// nothing left over can become the next answer.
//
// This is the connection judgement of the fetcher, all of it: the look
// right before each request over the connection of the last one
// (keptConnectionHasUnreadInput: one poll of its socket over plain HTTP,
// the TLS library's view over TLS), and, while a request over a kept
// connection brings nothing back, whether the camera's TCP took it
// (requestFateOf).
#ifndef ZQ_SOURCE_KEPT_CONNECTION_H_
#define ZQ_SOURCE_KEPT_CONNECTION_H_

#include <curl/curl.h>

#include "transfer_record.h"

// A connection as CURLOPT_PREREQFUNCTION names it: its two ends. While a
// connection lives no other has the same ends, so the same ends in the
// next call mean the request goes over the connection of the last one.
struct tagConnectionEnds {
  char acPeer[64];
  char acLocal[64];
  int iPeerPort;
  int iLocalPort;
};

// The sockets libcurl made for the handle's latest connections, noted by
// its CURLOPT_SOCKOPTFUNCTION: libcurl names a connection's socket
// (CURLINFO_ACTIVESOCKET) only between transfers, and its TLS library reads
// through libcurl's own layers, not a socket of its own. The kept
// connection's socket is taken from CURLINFO_ACTIVESOCKET before each
// fetch; these serve a connection made within a transfer (the request
// after a 401), found by its ends.
struct tagKnownSockets {
  curl_socket_t aiSockets[4];
  unsigned uNext;
};
void noteSocket(tagKnownSockets& stKnown, curl_socket_t iSocket);
// The noted socket whose ends are stEnds now; CURL_SOCKET_BAD if none.
curl_socket_t socketWithEnds(const tagKnownSockets& stKnown, const tagConnectionEnds& stEnds);

// The ends from the callback's arguments (null texts read as "").
tagConnectionEnds connectionEnds(const char* pcPeer, const char* pcLocal, int iPeerPort,
                                 int iLocalPort);
bool sameEnds(const tagConnectionEnds& stA, const tagConnectionEnds& stB);

// True when something waits on the socket: bytes, an end or an error.
bool socketHasInput(curl_socket_t iSocket);

// Within CURLOPT_PREREQFUNCTION, for a request over the connection of the
// last one: true when it holds anything past its last answer. iSocket is
// its socket (CURL_SOCKET_BAD when unknown: then only what the TLS library
// already holds counts); bHttp2: the last answer on it was HTTP/2 (never
// holding unread input).
bool keptConnectionHasUnreadInput(CURL* pCurl, curl_socket_t iSocket, bool bHttp2);

// What the camera's TCP did with the request sent on iSocket, from the
// kernel's TCP_INFO: TAKEN when nothing sent is unacknowledged; LOST when
// the request is unacknowledged and the kernel has already sent it again
// (its retransmission timer ran out: on a live path that is some hundred
// milliseconds after a round trip, so a slow link is no loss); UNKNOWN
// while it is unacknowledged but not yet sent again, or when the socket
// cannot be read. One system call, made only while a kept connection's
// request has brought nothing back for the loss check's bound.
ERequestFate requestFateOf(curl_socket_t iSocket);

#endif  // ZQ_SOURCE_KEPT_CONNECTION_H_
