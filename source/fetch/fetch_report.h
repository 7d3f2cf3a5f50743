// The fetcher's report of one transfer: one debug line after every fetch
// with libcurl's timings, the connection, the answer and, over HTTPS, the
// TLS version and the camera's certificate, in a fixed format that
// zq-host's `check` reads:
//
//   [NAME] [PortID: N] fetch report: lookup L ms, connect C ms, tls T ms,
//   first byte F ms, total S ms; connection new|kept|none; HTTP 1.1; status 200;
//   bytes B; auth offered "Digest or Basic", used "Digest";
//   content-type "image/jpeg"; tls "TLSv1.3"; subject "..."; issuer "...";
//   expires "..."; retry no|yes; stream no|first part|refused
//
// (one line). Quoted values are outside text, cleaned by COutsideText.
#ifndef ZQ_SOURCE_FETCH_REPORT_H_
#define ZQ_SOURCE_FETCH_REPORT_H_

#include <stdint.h>

#include <string>

#include <curl/curl.h>

#include "text/port_tag.h"

// Whether the answer was a multipart/x-mixed-replace stream, and whether
// its first part became the picture.
enum class EStreamNote { NONE, FIRST_PART, REFUSED };

// What libcurl shows of a transfer only while it runs; reset before each.
struct tagTransferNotes {
  char acTlsVersion[16];  // of the connection the last request went over
  char acAuthUsed[16];    // scheme of the last request's Authorization, "" if none
  bool bRequestSent;      // a request went out: the transfer had a connection
  // Set by the fetcher for the whole fetch: its time from the start of
  // getPicture (the line's "total"), and whether its transfer was tried
  // again on a new connection.
  double dFetchMs;
  bool bRetried;
  EStreamNote enStream;
};

// The schemes of one response's WWW-Authenticate headers, in their order
// ("Digest or Basic"); "" when there are none. iRequest as for
// curl_easy_header: 0 the transfer's first, -1 its last.
std::string askedSchemes(CURL* pCurl, int iRequest) noexcept;

// Writes the report line of the transfer just done; ulBytes are the bytes
// stored in the caller's buffer.
void logFetchReport(CURL* pCurl, const CPortTag& oTag, const tagTransferNotes& stNotes,
                    uint32_t ulBytes) noexcept;

#endif  // ZQ_SOURCE_FETCH_REPORT_H_
