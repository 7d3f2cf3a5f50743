#include "kept_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "tls_session.h"

namespace {

void copyText(char* pcTo, size_t uSize, const char* pcFrom) {
  const size_t uLength = pcFrom != nullptr ? strnlen(pcFrom, uSize - 1) : 0;
  if (uLength > 0) memcpy(pcTo, pcFrom, uLength);
  pcTo[uLength] = '\0';
}

// The port of a socket address; -1 for another family.
int portOf(const sockaddr_storage& stAddr) {
  if (stAddr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(stAddr).sin_port);
  }
  if (stAddr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(stAddr).sin6_port);
  }
  return -1;
}

bool socketHasEnds(curl_socket_t iSocket, const tagConnectionEnds& stEnds) {
  sockaddr_storage stLocal{};
  sockaddr_storage stPeer{};
  socklen_t uLocal = sizeof(stLocal);
  socklen_t uPeer = sizeof(stPeer);
  return getsockname(iSocket, reinterpret_cast<sockaddr*>(&stLocal), &uLocal) == 0 &&
         getpeername(iSocket, reinterpret_cast<sockaddr*>(&stPeer), &uPeer) == 0 &&
         portOf(stLocal) == stEnds.iLocalPort && portOf(stPeer) == stEnds.iPeerPort;
}

}  // namespace

tagConnectionEnds connectionEnds(const char* pcPeer, const char* pcLocal, int iPeerPort,
                                 int iLocalPort) {
  tagConnectionEnds stEnds{};
  copyText(stEnds.acPeer, sizeof(stEnds.acPeer), pcPeer);
  copyText(stEnds.acLocal, sizeof(stEnds.acLocal), pcLocal);
  stEnds.iPeerPort = iPeerPort;
  stEnds.iLocalPort = iLocalPort;
  return stEnds;
}

bool sameEnds(const tagConnectionEnds& stA, const tagConnectionEnds& stB) {
  return stA.iPeerPort == stB.iPeerPort && stA.iLocalPort == stB.iLocalPort &&
         strcmp(stA.acPeer, stB.acPeer) == 0 && strcmp(stA.acLocal, stB.acLocal) == 0;
}

bool socketHasInput(curl_socket_t iSocket) {
  pollfd stPoll{iSocket, POLLIN, 0};
  return poll(&stPoll, 1, 0) != 0;
}

void noteSocket(tagKnownSockets& stKnown, curl_socket_t iSocket) {
  constexpr unsigned uSlots = sizeof(stKnown.aiSockets) / sizeof(stKnown.aiSockets[0]);
  stKnown.aiSockets[stKnown.uNext % uSlots] = iSocket;
  stKnown.uNext = (stKnown.uNext + 1) % uSlots;
}

curl_socket_t socketWithEnds(const tagKnownSockets& stKnown, const tagConnectionEnds& stEnds) {
  // A slot may name a socket closed since, or a descriptor used again for
  // something else: only one whose two ends are the connection's counts.
  for (curl_socket_t iSocket : stKnown.aiSockets) {
    if (iSocket != CURL_SOCKET_BAD && socketHasEnds(iSocket, stEnds)) {
      return iSocket;
    }
  }
  return CURL_SOCKET_BAD;
}

bool keptConnectionHasUnreadInput(CURL* pCurl, curl_socket_t iSocket, bool bHttp2) {
  if (bHttp2) return false;
  switch (tlsJudgeKept(pCurl, iSocket)) {
    case ETlsKept::CLEAN: return false;
    case ETlsKept::UNREAD_INPUT: return true;
    case ETlsKept::NO_TLS: break;
  }
  return iSocket != CURL_SOCKET_BAD && socketHasInput(iSocket);
}

ERequestFate requestFateOf(curl_socket_t iSocket) {
  if (iSocket == CURL_SOCKET_BAD) return ERequestFate::UNKNOWN;
  tcp_info stInfo{};
  socklen_t uLength = sizeof(stInfo);
  if (getsockopt(iSocket, IPPROTO_TCP, TCP_INFO, &stInfo, &uLength) != 0) {
    return ERequestFate::UNKNOWN;
  }
  if (stInfo.tcpi_unacked == 0) return ERequestFate::TAKEN;
  return stInfo.tcpi_retransmits > 0 ? ERequestFate::LOST : ERequestFate::UNKNOWN;
}
