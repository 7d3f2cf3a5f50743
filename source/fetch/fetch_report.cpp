#include "fetch_report.h"

#include <ctype.h>
#include <string.h>

#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"
#include "zq_source_filter.h"

namespace {

// Milliseconds of one of libcurl's cumulative times; 0 for a step that did
// not happen.
double millisecondsOf(CURL* pCurl, CURLINFO enInfo) {
  curl_off_t llMicroseconds = 0;
  if (curl_easy_getinfo(pCurl, enInfo, &llMicroseconds) != CURLE_OK) return 0.0;
  return static_cast<double>(llMicroseconds) / 1000.0;
}

const char* httpVersionOf(CURL* pCurl) {
  long lVersion = 0;
  curl_easy_getinfo(pCurl, CURLINFO_HTTP_VERSION, &lVersion);
  switch (lVersion) {
    case CURL_HTTP_VERSION_1_0: return "1.0";
    case CURL_HTTP_VERSION_1_1: return "1.1";
    case CURL_HTTP_VERSION_2_0: return "2";
    case CURL_HTTP_VERSION_3: return "3";
    default: return "-";
  }
}

// The schemes of the last 401 of the transfer: the transfer's last
// response is the picture when the camera took the credentials.
std::string offeredSchemes(CURL* pCurl) noexcept {
  std::string strOffered;
  // A transfer has a request for each 401 round trip; a few at most.
  for (int iRequest = 0; iRequest < 16; ++iRequest) {
    curl_header* pHeader = nullptr;
    const CURLHcode enCode =
        curl_easy_header(pCurl, "WWW-Authenticate", 0, CURLH_HEADER, iRequest, &pHeader);
    if (enCode == CURLHE_NOREQUEST) break;
    if (enCode != CURLHE_OK) continue;
    std::string strSchemes = askedSchemes(pCurl, iRequest);
    if (!strSchemes.empty()) strOffered.swap(strSchemes);
  }
  return strOffered;
}

// The camera's own certificate's field, as libcurl's certificate list
// gives it ("Subject:CN = cam"); "" when libcurl has none.
std::string leafField(CURL* pCurl, const char* pcField) {
  curl_certinfo* pstCerts = nullptr;
  if (curl_easy_getinfo(pCurl, CURLINFO_CERTINFO, &pstCerts) != CURLE_OK || pstCerts == nullptr ||
      pstCerts->num_of_certs < 1 || pstCerts->certinfo == nullptr) {
    return "";
  }
  const size_t uLength = strlen(pcField);
  for (const curl_slist* pItem = pstCerts->certinfo[0]; pItem != nullptr; pItem = pItem->next) {
    if (pItem->data != nullptr && strncmp(pItem->data, pcField, uLength) == 0 &&
        pItem->data[uLength] == ':') {
      return pItem->data + uLength + 1;
    }
  }
  return "";
}

}  // namespace

std::string askedSchemes(CURL* pCurl, int iRequest) noexcept try {
  std::string strSchemes;
  curl_header* pHeader = nullptr;
  for (size_t uIndex = 0;
       curl_easy_header(pCurl, "WWW-Authenticate", uIndex, CURLH_HEADER, iRequest, &pHeader) ==
       CURLHE_OK;
       ++uIndex) {
    // The scheme is the first word of the value. It comes from the camera:
    // only a short word of letters, digits and "-" reaches a log line.
    std::string strScheme;
    for (const char* pc = pHeader->value; *pc != '\0' && strScheme.size() < 24; ++pc) {
      if (!isalnum(static_cast<unsigned char>(*pc)) && *pc != '-') break;
      strScheme += *pc;
    }
    if (strScheme.empty()) continue;
    if (("|" + strSchemes + "|").find("|" + strScheme + "|") != std::string::npos) continue;
    strSchemes += strSchemes.empty() ? strScheme : "|" + strScheme;
  }
  // "Digest|Basic" reads "Digest or Basic".
  size_t uAt = 0;
  while ((uAt = strSchemes.find('|', uAt)) != std::string::npos) strSchemes.replace(uAt, 1, " or ");
  return strSchemes;
} catch (...) {
  return std::string();  // out of memory: the line names no scheme
}

void logFetchReport(CURL* pCurl, const CPortTag& oTag, const tagTransferNotes& stNotes,
                    uint32_t ulBytes) noexcept try {
  // Its facts are read for the line alone: none when the line is not made.
  if (!zqModuleLogs(LOG_LEVEL_DEBUG)) return;
  long lConnects = 0;
  curl_easy_getinfo(pCurl, CURLINFO_NUM_CONNECTS, &lConnects);
  long lStatus = 0;
  curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lStatus);
  char* pcContentType = nullptr;
  curl_easy_getinfo(pCurl, CURLINFO_CONTENT_TYPE, &pcContentType);
  // The certificate list is the connection's: none without TLS.
  const bool bTls = stNotes.acTlsVersion[0] != '\0';
  const std::string strSubject = bTls ? leafField(pCurl, "Subject") : "";
  const std::string strIssuer = bTls ? leafField(pCurl, "Issuer") : "";
  const std::string strExpires = bTls ? leafField(pCurl, "Expire date") : "";
  // No new connection and no request: the transfer never had a connection
  // (refused, timed out, its TLS handshake failed), so none was kept.
  const char* const pcConnection =
      lConnects > 0 ? "new" : (stNotes.bRequestSent ? "kept" : "none");
  ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK,
              "[%s] %s fetch report: lookup %.3f ms, connect %.3f ms, tls %.3f ms, "
              "first byte %.3f ms, total %.3f ms; connection %s; HTTP %s; status %ld; "
              "bytes %lu; auth offered \"%s\", used \"%s\"; content-type \"%s\"; tls \"%s\"; "
              "subject \"%s\"; issuer \"%s\"; expires \"%s\"; retry %s; stream %s",
              "CHttpConnectionSvr::getPicture", oTag.getText(),
              millisecondsOf(pCurl, CURLINFO_NAMELOOKUP_TIME_T),
              millisecondsOf(pCurl, CURLINFO_CONNECT_TIME_T),
              millisecondsOf(pCurl, CURLINFO_APPCONNECT_TIME_T),
              millisecondsOf(pCurl, CURLINFO_STARTTRANSFER_TIME_T),
              stNotes.dFetchMs, pcConnection,
              httpVersionOf(pCurl), lStatus, static_cast<unsigned long>(ulBytes),
              COutsideText(offeredSchemes(pCurl).c_str()).getText(),
              COutsideText(stNotes.acAuthUsed).getText(), COutsideText(pcContentType).getText(),
              COutsideText(stNotes.acTlsVersion).getText(),
              COutsideText(strSubject.c_str()).getText(),
              COutsideText(strIssuer.c_str()).getText(),
              COutsideText(strExpires.c_str()).getText(), stNotes.bRetried ? "yes" : "no",
              stNotes.enStream == EStreamNote::FIRST_PART ? "first part"
              : stNotes.enStream == EStreamNote::REFUSED  ? "refused"
                                                          : "no");
} catch (...) {
  // Out of memory while reading the certificate: no report, the fetch goes on.
}
