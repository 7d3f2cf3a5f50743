// The fetcher's libcurl callbacks: each only records what the transfer
// shows of itself in the transfer's record (transfer_record.h); the
// progress callback alone reads the clock and ends a transfer at a bound.
#include "http_connection_svr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>

#include "kept_connection.h"
#include "text/module_log.h"
#include "text/port_tag.h"
#include "tls_session.h"
#include "zelt_platform.h"
#include "zq_source_filter.h"

namespace {

// The write callback's refusals, out of line: the path of every chunk then
// sets up no port tag and no clean-up around it.
__attribute__((noinline, cold)) void logNoReceiveBuffer() {
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] invalid param.", "read_callback");
}

__attribute__((noinline, cold)) void logChunkRefused(uint32_t ulPortID) {
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer.",
              "read_callback", CPortTag(ulPortID).getText());
}

}  // namespace

extern "C" size_t read_callback(char* pcData, size_t uSize, size_t uCount,
                                void* pUserData) {
  // libcurl passes uSize 1; the guard keeps a hostile product from wrapping.
  const size_t uChunk = (uSize != 0 && uCount > SIZE_MAX / uSize) ? SIZE_MAX : uSize * uCount;
  tagHttpRecvBuf* pstRecv = static_cast<tagHttpRecvBuf*>(pUserData);
  if (pstRecv == nullptr) {
    logNoReceiveBuffer();
    return uChunk;
  }
  tagTransferRecord* pstRecord = pstRecv->pstRecord;
  if (pstRecord != nullptr) {
    ++pstRecord->ulArrivals;
    pstRecord->ullBodyBytes += uChunk;
    if (takesStreamChunk(pstRecord->stFraming, pstRecv->pcBuffer, pstRecv->ulDataLen, pcData,
                         uChunk)) {
      return storeStreamChunk(pstRecord->stFraming, pstRecv->pcBuffer, pstRecv->ulBufSize,
                              &pstRecv->ulDataLen, pcData, uChunk);
    }
  }
  // ulDataLen never exceeds ulBufSize, so the room left cannot wrap.
  const size_t uRoom = pstRecv->ulBufSize - pstRecv->ulDataLen;
  if (pcData != nullptr && uChunk <= uRoom) {
    ZELT_memcpy(pstRecv->pcBuffer + pstRecv->ulDataLen, pcData,
                static_cast<uint32_t>(uChunk));
    pstRecv->ulDataLen += static_cast<uint32_t>(uChunk);
    return uChunk;
  }
  logChunkRefused(pstRecv->ulPortID);
  if (pcData == nullptr) return uChunk;
  // The body is longer than the buffer: stop the transfer, which then fails.
  // Storing later chunks would splice a picture out of pieces.
  if (pstRecord != nullptr) noteTooLong(pstRecord->stFraming, pstRecv->ulBufSize);
  return 0;
}

size_t CHttpConnectionSvr::onHeader(char* pcData, size_t uSize, size_t uCount, void* pSelf) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr) return uSize * uCount;
  ++pThis->m_stRecord.ulArrivals;
  return header_callback(pcData, uSize, uCount, &pThis->m_stRecord.stFraming);
}

int CHttpConnectionSvr::onRequestReady(void* pSelf, char* pcPeer, char* pcLocal, int iPeerPort,
                                       int iLocalPort) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr) return CURL_PREREQFUNC_OK;
  tagTransferRecord& stRecord = pThis->m_stRecord;
  const char* pcVersion = tlsVersionOf(pThis->m_pCurl);
  const size_t uLength = strnlen(pcVersion, sizeof(stRecord.stNotes.acTlsVersion) - 1);
  memcpy(stRecord.stNotes.acTlsVersion, pcVersion, uLength);
  stRecord.stNotes.acTlsVersion[uLength] = '\0';
  stRecord.bHttp2Agreed = uLength > 0 && tlsAgreedHttp2(pThis->m_pCurl);
  // A request over the connection of the last one: within a transfer after
  // a 401, or the first of a transfer on the kept connection. Over TLS the
  // bytes past the last answer may sit in the TLS library, out of sight of
  // the check before the transfer; here both places can be seen. The
  // transfer then stops and getPicture tries once on a new connection.
  const tagConnectionEnds stEnds = connectionEnds(pcPeer, pcLocal, iPeerPort, iLocalPort);
  const bool bSameConnection = pThis->m_bHaveLastEnds && sameEnds(stEnds, pThis->m_stLastEnds);
  const bool bFirstOfTransfer = !stRecord.stNotes.bRequestSent;
  pThis->m_stLastEnds = stEnds;
  pThis->m_bHaveLastEnds = true;
  // The kept connection's socket is known from before the transfer; that
  // of one made within it only by its ends (after a 401, never per picture).
  if (!bSameConnection || (!bFirstOfTransfer && stRecord.iKeptSocket == CURL_SOCKET_BAD)) {
    stRecord.iKeptSocket =
        bSameConnection ? socketWithEnds(pThis->m_stSockets, stEnds) : CURL_SOCKET_BAD;
  }
  if (bSameConnection &&
      keptConnectionHasUnreadInput(pThis->m_pCurl, stRecord.iKeptSocket, pThis->m_bLastHttp2)) {
    stRecord.bUnreadInput = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // A request past the cap: the camera keeps answering 401 (stale=true),
  // and libcurl would ask again for as long as it does.
  if (pThis->m_ulRequestsSent >= MAX_REQUESTS_PER_FETCH) {
    stRecord.bKeptAsking = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++pThis->m_ulRequestsSent;
  ++stRecord.ulRequests;
  stRecord.stNotes.bRequestSent = true;
  // The request the transfer's answer is waited for goes over a kept
  // connection when it is the transfer's first over an earlier one; a
  // connection libcurl made anew for it (its own retry) is no kept one.
  if (bFirstOfTransfer || !bSameConnection) {
    stRecord.bOnKept = bFirstOfTransfer && bSameConnection;
    const CFetchClock::Clock::time_point tNow = pThis->m_pClock != nullptr
                                                    ? pThis->m_pClock->requestSent()
                                                    : CFetchClock::Clock::now();
    stRecord.ulKeptIdleMs =
        stRecord.bOnKept ? static_cast<uint32_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   tNow - pThis->m_tLastTransferEnd)
                                   .count())
                         : 0;
  }
  tlsWatchCloseNotify(pThis->m_pCurl, &stRecord.stFraming.bCloseNotify);
  return CURL_PREREQFUNC_OK;
}

int CHttpConnectionSvr::onSocketMade(void* pSelf, curl_socket_t iSocket, curlsocktype) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis != nullptr) noteSocket(pThis->m_stSockets, iSocket);
  return CURL_SOCKOPT_OK;
}

curl_socket_t CHttpConnectionSvr::onOpenSocket(void* pSelf, curlsocktype,
                                               curl_sockaddr* pstAddress) {
  if (pstAddress == nullptr) return CURL_SOCKET_BAD;
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis != nullptr) {
    char acText[INET6_ADDRSTRLEN] = "";
    sockaddr_storage stAddress{};
    memcpy(&stAddress, &pstAddress->addr,
           pstAddress->addrlen < sizeof(stAddress) ? pstAddress->addrlen : sizeof(stAddress));
    const void* pAddress = nullptr;
    if (pstAddress->family == AF_INET) {
      pAddress = &reinterpret_cast<const sockaddr_in&>(stAddress).sin_addr;
    } else if (pstAddress->family == AF_INET6) {
      pAddress = &reinterpret_cast<const sockaddr_in6&>(stAddress).sin6_addr;
    }
    if (pAddress != nullptr &&
        inet_ntop(pstAddress->family, pAddress, acText, sizeof(acText)) != nullptr) {
      noteAddressTried(pThis->m_stRecord, acText);
    }
  }
  // As libcurl makes it, not inherited by a program the host starts.
  return socket(pstAddress->family, pstAddress->socktype | SOCK_CLOEXEC, pstAddress->protocol);
}

int CHttpConnectionSvr::onProgress(void* pSelf, curl_off_t, curl_off_t, curl_off_t,
                                   curl_off_t) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr || pThis->m_pClock == nullptr) return 0;
  tagTransferRecord& stRecord = pThis->m_stRecord;
  CFetchClock& oClock = *pThis->m_pClock;
  const CFetchClock::Clock::time_point tNow = oClock.tick(stRecord.ulArrivals);
  if (oClock.silenceReached(tNow)) {
    stRecord.enHit = EBoundHit::SILENCE;
    return 1;  // libcurl ends the transfer (CURLE_ABORTED_BY_CALLBACK)
  }
  // The slow path: a request over a kept connection with no answer yet.
  // The camera's TCP tells a request that is lost (a NAT or firewall that
  // forgot the connection) from one a slow camera is working on.
  if (stRecord.bOnKept && stRecord.ulArrivals == 0 && stRecord.enFate == ERequestFate::UNKNOWN &&
      oClock.lossCheckDue(tNow)) {
    stRecord.enFate = requestFateOf(stRecord.iKeptSocket);
    if (stRecord.enFate == ERequestFate::LOST) {
      stRecord.enHit = EBoundHit::REQUEST_LOST;
      return 1;
    }
  }
  return 0;
}
