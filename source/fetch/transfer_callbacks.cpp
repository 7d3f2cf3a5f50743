// The fetcher's libcurl callbacks: what each transfer shows of itself while it runs.
#include "http_connection_svr.h"

#include <stdint.h>
#include <string.h>

#include <chrono>

#include "fetch_report.h"
#include "kept_connection.h"
#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"
#include "tls_session.h"
#include "zelt_platform.h"
#include "zq_source_filter.h"

extern "C" size_t read_callback(char* pcData, size_t uSize, size_t uCount,
                                void* pUserData) {
  // libcurl passes uSize 1; the guard keeps a hostile product from wrapping.
  const size_t uChunk = (uSize != 0 && uCount > SIZE_MAX / uSize) ? SIZE_MAX : uSize * uCount;
  tagHttpRecvBuf* pstRecv = static_cast<tagHttpRecvBuf*>(pUserData);
  if (pstRecv == nullptr) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] invalid param.",
                "read_callback");
    return uChunk;
  }
  if (pstRecv->pstFraming != nullptr && pstRecv->pstFraming->stFirst.bActive) {
    return storeStreamChunk(*pstRecv->pstFraming, pstRecv->pcBuffer, pstRecv->ulBufSize,
                            &pstRecv->ulDataLen, pcData, uChunk);
  }
  // ulDataLen never exceeds ulBufSize, so the room left cannot wrap.
  const size_t uRoom = pstRecv->ulBufSize - pstRecv->ulDataLen;
  if (pcData != nullptr && uChunk <= uRoom) {
    ZELT_memcpy(pstRecv->pcBuffer + pstRecv->ulDataLen, pcData,
                static_cast<uint32_t>(uChunk));
    pstRecv->ulDataLen += static_cast<uint32_t>(uChunk);
    return uChunk;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s invalid input buffer.",
              "read_callback", CPortTag(pstRecv->ulPortID).getText());
  if (pcData == nullptr) return uChunk;
  // The body is longer than the buffer: stop the transfer, which then fails.
  // Storing later chunks would splice a picture out of pieces.
  if (pstRecv->pstFraming != nullptr) noteTooLong(*pstRecv->pstFraming, pstRecv->ulBufSize);
  return 0;
}

int CHttpConnectionSvr::onRequestReady(void* pSelf, char* pcPeer, char* pcLocal, int iPeerPort,
                                       int iLocalPort) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr) return CURL_PREREQFUNC_OK;
  const char* pcVersion = tlsVersionOf(pThis->m_pCurl);
  const size_t uLength = strnlen(pcVersion, sizeof(pThis->m_stNotes.acTlsVersion) - 1);
  memcpy(pThis->m_stNotes.acTlsVersion, pcVersion, uLength);
  pThis->m_stNotes.acTlsVersion[uLength] = '\0';
  // A request over the connection of the last one: within a transfer after
  // a 401, or the first of a transfer on the kept connection. Over TLS the
  // bytes past the last answer may sit in the TLS library, out of sight of
  // the check before the transfer; here both places can be seen. The
  // transfer then stops and getPicture tries once on a new connection.
  const tagConnectionEnds stEnds = connectionEnds(pcPeer, pcLocal, iPeerPort, iLocalPort);
  const bool bSameConnection = pThis->m_bHaveLastEnds && sameEnds(stEnds, pThis->m_stLastEnds);
  const bool bFirstOfTransfer = !pThis->m_stNotes.bRequestSent;
  pThis->m_stLastEnds = stEnds;
  pThis->m_bHaveLastEnds = true;
  if (bSameConnection &&
      keptConnectionIsSpoilt(pThis->m_pCurl, socketWithEnds(pThis->m_stSockets, stEnds),
                             pThis->m_bLastHttp2)) {
    pThis->m_bConnectionSpoilt = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // A request past the cap: the camera keeps answering 401 (stale=true),
  // and libcurl would ask again for as long as it does.
  if (pThis->m_ulRequestsSent >= MAX_REQUESTS_PER_FETCH) {
    pThis->m_bKeptAsking = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++pThis->m_ulRequestsSent;
  // The request the transfer's answer is waited for goes over a kept
  // connection when it is the transfer's first over an earlier one; a
  // connection libcurl made anew for it (its own retry) is no kept one.
  if (bFirstOfTransfer || !bSameConnection) {
    pThis->m_bOnKept = bFirstOfTransfer && bSameConnection;
    pThis->m_ulKeptIdleMs =
        pThis->m_bOnKept
            ? static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        CFetchClock::Clock::now() - pThis->m_tLastTransferEnd)
                                        .count())
            : 0;
    if (pThis->m_pClock != nullptr) pThis->m_pClock->requestSent();
  }
  tlsWatchCloseNotify(pThis->m_pCurl, &pThis->m_stFraming.bCloseNotify);
  return CURL_PREREQFUNC_OK;
}

int CHttpConnectionSvr::onSocketMade(void* pSelf, curl_socket_t iSocket, curlsocktype) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis != nullptr) noteSocket(pThis->m_stSockets, iSocket);
  return CURL_SOCKOPT_OK;
}

int CHttpConnectionSvr::onDebug(CURL* pCurl, curl_infotype enType, char* pcData, size_t uSize,
                                void* pSelf) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr) return 0;
  // libcurl shows a plain connection's answer whole header lines and body
  // chunks at a time, a TLS connection's also record by record.
  if (pThis->m_pClock != nullptr &&
      (enType == CURLINFO_HEADER_IN || enType == CURLINFO_DATA_IN ||
       enType == CURLINFO_SSL_DATA_IN)) {
    pThis->m_pClock->noteArrival(enType != CURLINFO_SSL_DATA_IN);
  }
  return transfer_debug_callback(pCurl, enType, pcData, uSize, &pThis->m_stNotes);
}

int CHttpConnectionSvr::onProgress(void* pSelf, curl_off_t, curl_off_t llDownNow, curl_off_t,
                                   curl_off_t) {
  CHttpConnectionSvr* pThis = static_cast<CHttpConnectionSvr*>(pSelf);
  if (pThis == nullptr || pThis->m_pClock == nullptr) return 0;
  pThis->m_pClock->noteBodyBytes(llDownNow);
  const EBoundHit enHit = pThis->m_pClock->silenceReached(pThis->m_bOnKept);
  if (enHit == EBoundHit::NONE) return 0;
  pThis->m_enLastHit = enHit;
  return 1;  // libcurl ends the transfer (CURLE_ABORTED_BY_CALLBACK)
}
