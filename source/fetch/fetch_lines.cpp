// The fetcher's lines about a fetch: why it gave no picture, and the notes of one that did.
#include "http_connection_svr.h"

#include <stdint.h>
#include <stdio.h>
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
            m_oTag.getText(), static_cast<int>(enCode));
}

void CHttpConnectionSvr::describeAnswerEnd(char* pcText, size_t uSize) const {
  const tagAnswerFraming& stFraming = m_stRecord.stFraming;
  if (stFraming.lStatus == 0) {
    snprintf(pcText, uSize, "no answer came");
  } else if (stFraming.bHasLength) {
    snprintf(pcText, uSize, "the answer (HTTP status %ld) stopped after %llu of %llu body bytes",
             stFraming.lStatus, static_cast<unsigned long long>(m_stRecord.ullBodyBytes),
             static_cast<unsigned long long>(stFraming.ullLength));
  } else {
    snprintf(pcText, uSize, "the answer (HTTP status %ld) stopped after %llu body bytes",
             stFraming.lStatus, static_cast<unsigned long long>(m_stRecord.ullBodyBytes));
  }
}

void CHttpConnectionSvr::logBound(EBoundHit enHit, const CFetchClock& oClock) const {
  // Where the answer stopped tells a camera that never answered from a
  // path that lost the body; the connection tells a NAT that forgot an idle
  // connection from a camera that hangs: only a kept one can have been
  // forgotten. Each format is a line of docs/integrating.md's table.
  char acWhere[96];
  describeAnswerEnd(acWhere, sizeof(acWhere));
  char acConnection[64];
  if (m_stRecord.bOnKept) {
    snprintf(acConnection, sizeof(acConnection), "a connection kept idle for %lu ms",
             static_cast<unsigned long>(m_stRecord.ulKeptIdleMs));
  } else {
    snprintf(acConnection, sizeof(acConnection), "a new connection");
  }
  const tagHttpBounds& stBounds = oClock.bounds();
  switch (enHit) {
    case EBoundHit::TOTAL:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s the fetch took %u ms (the total bound): %s, over %s.", FETCH_NAME,
                  m_oTag.getText(), static_cast<unsigned>(stBounds.ulTotalTimeoutMs), acWhere,
                  acConnection);
      return;
    case EBoundHit::SILENCE:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s no header line or body byte came for %u ms (the silence bound): %s, "
                  "over %s.",
                  FETCH_NAME, m_oTag.getText(), static_cast<unsigned>(stBounds.ulSilenceMs),
                  acWhere, acConnection);
      return;
    case EBoundHit::REQUEST_LOST:  // only when the new connection could not be tried
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s the camera's TCP had not taken the request after %u ms, over %s.",
                  FETCH_NAME, m_oTag.getText(), static_cast<unsigned>(stBounds.ulLossCheckMs),
                  acConnection);
      return;
    case EBoundHit::NONE:
      return;
  }
}

void CHttpConnectionSvr::logTransferFault(const CUrlReading& oUrl, CURLcode enCode,
                                          const CFetchClock& oClock) const {
  if (m_stRecord.stFraming.enFault != EFramingFault::NONE) {
    logFramingFault(m_stRecord.stFraming, m_ulPortID);
    return;
  }
  if (m_stRecord.bKeptAsking) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s failed to get one picture! The camera kept asking for credentials: "
                "%u requests sent.",
                FETCH_NAME, m_oTag.getText(),
                static_cast<unsigned>(m_ulRequestsSent));
    return;
  }
  if (m_stRecord.enHit != EBoundHit::NONE) {
    logBound(m_stRecord.enHit, oClock);
    return;
  }
  // libcurl's detail names the host and port as libcurl read them. For a
  // URL whose text can be read two ways, that may be part of a password
  // (http://admin:1234#5678@camera reads as host admin, port 1234), so
  // such a URL gets only the fixed text of the code.
  // The detail is outside text: it holds certificate names, host names and
  // parts of the camera's answer.
  const bool bShowDetail = m_acCurlError[0] != '\0' && oUrl.isShown();
  const COutsideText oDetail(bShowDetail ? m_acCurlError : curl_easy_strerror(enCode));
  // A connect that failed: libcurl's text names the host alone, which may
  // answer at another address by the time anyone looks. The addresses are
  // the module's own text of where the connects went; like the detail,
  // only for a URL that reads one way.
  curl_off_t llConnectUs = 0;
  const bool bConnectFailed =
      (enCode == CURLE_COULDNT_CONNECT || enCode == CURLE_OPERATION_TIMEDOUT) &&
      !m_stRecord.stNotes.bRequestSent && m_stRecord.acTried[0] != '\0' && oUrl.isShown() &&
      curl_easy_getinfo(m_pCurl, CURLINFO_CONNECT_TIME_T, &llConnectUs) == CURLE_OK &&
      llConnectUs == 0;
  char acText[CURL_ERROR_SIZE * 4 + sizeof(m_stRecord.acTried) + 32];
  snprintf(acText, sizeof(acText), bConnectFailed ? "%s (address tried: %s)" : "%s",
           oDetail.getText(), m_stRecord.acTried);
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s libcurl: %s", FETCH_NAME,
              m_oTag.getText(), acText);
}

void CHttpConnectionSvr::logRefusedStatus(long lStatus) const {
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
              "[%s] %s failed to get one picture! HTTP status:%ld", FETCH_NAME,
              m_oTag.getText(), lStatus);
  if (lStatus != 401) return;
  // Says what the camera asked for, so that a wrong scheme can be told
  // from a wrong password.
  const std::string strSchemes = askedSchemes(m_pCurl, -1);
  if (strSchemes.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s the camera names no authentication scheme.", FETCH_NAME,
                m_oTag.getText());
    return;
  }
  ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s the camera asks for %s authentication.",
              FETCH_NAME, m_oTag.getText(), strSchemes.c_str());
}

void CHttpConnectionSvr::noteOutcome(bool bPicture, const CFetchClock& oClock) {
  if (!bPicture) {
    if (m_ulFailedFetches == 0) m_tFirstFailure = oClock.startedAt();
    if (m_ulFailedFetches < UINT32_MAX) ++m_ulFailedFetches;
    return;
  }
  if (m_ulFailedFetches > 0) {
    const auto llSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                               CFetchClock::Clock::now() - m_tFirstFailure)
                               .count();
    ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
                "[%s] %s the camera answered again after %lu failed fetches in %lu s.",
                FETCH_NAME, m_oTag.getText(), static_cast<unsigned long>(m_ulFailedFetches),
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
              FETCH_NAME, m_oTag.getText(), static_cast<unsigned long>(dFetchMs),
              static_cast<unsigned long>(SLOW_FETCH_MS),
              static_cast<unsigned long>(llConnectUs / 1000),
              static_cast<unsigned long>(llFirstByteUs / 1000),
              static_cast<unsigned long>(llBytes), m_stRecord.bOnKept ? "kept" : "new",
              m_stRecord.stNotes.bRetried ? "yes" : "no");
}
