// The fetcher's lines about a fetch: why it gave no picture, and the notes of one that did.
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

void CHttpConnectionSvr::logFailureCode(CURLcode enCode) const {
  ZQ_LOG_AS(LOG_LEVEL_ERROR, SRC_ERR_FAILED, HTTP_TRANSFER_MODULE_ID, ZQ_LOG_FILE_HTTP,
            "[%s] %s failed to get one picture! Errcode:%d", FETCH_NAME,
            CPortTag(m_ulPortID).getText(), static_cast<int>(enCode));
}

void CHttpConnectionSvr::logBound(EBoundHit enHit, const CFetchClock& oClock) const {
  // The connection tells a NAT that forgot an idle connection from a camera
  // that hangs: only a kept one can have been forgotten. Each format is a
  // line of docs/integrating.md's table.
  struct tagBoundLine {
    EBoundHit enHit;
    uint32_t ulBoundMs;
    const char* pcOnNew;   // "%u": the bound
    const char* pcOnKept;  // "%u": the bound, "%lu": the idle time
  };
  const tagBoundLine astLines[] = {
      {EBoundHit::TOTAL, oClock.bounds().ulTotalTimeoutMs,
       "[%s] %s the fetch took %u ms (the total bound), over a new connection.",
       "[%s] %s the fetch took %u ms (the total bound), over a connection kept idle for %lu ms."},
      {EBoundHit::STALL, oClock.bounds().ulStallTimeoutMs,
       "[%s] %s no header line or body byte came for %u ms (the silence bound), over a new "
       "connection.",
       "[%s] %s no header line or body byte came for %u ms (the silence bound), over a "
       "connection kept idle for %lu ms."},
      // Only when the new connection could not be tried.
      {EBoundHit::KEPT_SILENT, oClock.bounds().ulKeptSilenceMs, "",
       "[%s] %s no header line or body byte came for %u ms after the request, over a "
       "connection kept idle for %lu ms."},
  };
  for (const tagBoundLine& stLine : astLines) {
    if (stLine.enHit != enHit) continue;
    const CPortTag oTag(m_ulPortID);
    const unsigned uBoundMs = static_cast<unsigned>(stLine.ulBoundMs);
    if (m_bOnKept) {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, stLine.pcOnKept, FETCH_NAME, oTag.getText(),
                  uBoundMs, static_cast<unsigned long>(m_ulKeptIdleMs));
    } else {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, stLine.pcOnNew, FETCH_NAME, oTag.getText(),
                  uBoundMs);
    }
  }
}

void CHttpConnectionSvr::logTransferFault(const CUrlReading& oUrl, CURLcode enCode,
                                          const CFetchClock& oClock) const {
  if (m_stFraming.enFault != EFramingFault::NONE) {
    logFramingFault(m_stFraming, m_ulPortID);
    return;
  }
  if (m_bKeptAsking) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The camera kept asking for credentials: "
                "%u requests sent.",
                FETCH_NAME, CPortTag(m_ulPortID).getText(),
                static_cast<unsigned>(m_ulRequestsSent));
    return;
  }
  if (m_enLastHit != EBoundHit::NONE) {
    logBound(m_enLastHit, oClock);
    return;
  }
  // libcurl's detail names the host and port as libcurl read them. For a
  // URL whose text can be read two ways, that may be part of a password
  // (http://admin:1234#5678@camera reads as host admin, port 1234), so
  // such a URL gets only the fixed text of the code.
  // The detail is outside text: it holds certificate names, host names and
  // parts of the camera's answer.
  const bool bShowDetail = m_acCurlError[0] != '\0' && oUrl.isShown();
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s libcurl: %s", FETCH_NAME,
              CPortTag(m_ulPortID).getText(),
              COutsideText(bShowDetail ? m_acCurlError : curl_easy_strerror(enCode)).getText());
}

void CHttpConnectionSvr::logRefusedStatus(long lStatus) const {
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s failed to get one picture! HTTP status:%ld", FETCH_NAME,
              CPortTag(m_ulPortID).getText(), lStatus);
  if (lStatus != 401) return;
  // Says what the camera asked for, so that a wrong scheme can be told
  // from a wrong password.
  const std::string strSchemes = askedSchemes(m_pCurl, -1);
  if (strSchemes.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s the camera names no authentication scheme.", FETCH_NAME,
                CPortTag(m_ulPortID).getText());
    return;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s the camera asks for %s authentication.",
              FETCH_NAME, CPortTag(m_ulPortID).getText(), strSchemes.c_str());
}

void CHttpConnectionSvr::noteOutcome(bool bPicture, const CFetchClock& oClock) {
  m_bLastFetchFailed = !bPicture;
  if (!bPicture) {
    if (m_ulFailedFetches == 0) m_tFirstFailure = oClock.startedAt();
    if (m_ulFailedFetches < UINT32_MAX) ++m_ulFailedFetches;
    return;
  }
  const CPortTag oTag(m_ulPortID);
  if (m_ulFailedFetches > 0) {
    const auto llSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                               CFetchClock::Clock::now() - m_tFirstFailure)
                               .count();
    ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
                "[%s] %s the camera answered again after %lu failed fetches in %lu s.",
                FETCH_NAME, oTag.getText(), static_cast<unsigned long>(m_ulFailedFetches),
                static_cast<unsigned long>(llSeconds));
    m_ulFailedFetches = 0;
  }
  // A picture that held the port (and the filter's lock) long: the port's
  // pushes waited as long. Its timings say whether the camera or the link
  // was slow.
  const double dFetchMs = oClock.elapsedMs();
  if (dFetchMs <= SLOW_FETCH_MS) return;
  curl_off_t llConnectUs = 0;
  curl_off_t llFirstByteUs = 0;
  curl_off_t llBytes = 0;
  curl_easy_getinfo(m_pCurl, CURLINFO_CONNECT_TIME_T, &llConnectUs);
  curl_easy_getinfo(m_pCurl, CURLINFO_STARTTRANSFER_TIME_T, &llFirstByteUs);
  curl_easy_getinfo(m_pCurl, CURLINFO_SIZE_DOWNLOAD_T, &llBytes);
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s got one picture in %lu ms, holding the port longer than %lu ms: connect "
              "%lu ms, first byte %lu ms, %lu bytes, %s connection, retry %s.",
              FETCH_NAME, oTag.getText(), static_cast<unsigned long>(dFetchMs),
              static_cast<unsigned long>(SLOW_FETCH_MS),
              static_cast<unsigned long>(llConnectUs / 1000),
              static_cast<unsigned long>(llFirstByteUs / 1000),
              static_cast<unsigned long>(llBytes), m_bOnKept ? "kept" : "new",
              m_stNotes.bRetried ? "yes" : "no");
}
