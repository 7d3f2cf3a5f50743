// The module's per-fetch report line, as zq-host reads it from the log sink.
// The fetcher writes one such debug line after every transfer of a picture,
// whatever came of it, before any other line of that fetch:
//
//   [OP] [PortID: N] fetch report: lookup L ms, connect C ms, tls T ms,
//   first byte F ms, total X ms; connection new|kept|none; HTTP V; status S;
//   bytes B; auth offered "A", used "U"; content-type "CT"; tls "TV";
//   subject "SU"; issuer "IS"; expires "EX"
//
// The five times are libcurl's, each from the start of the transfer. The
// quoted values are outside text that the module has cleaned: a '"' inside
// one is written as \x22, so each ends at the next '"'.
#ifndef ZQ_TOOLS_ZQ_HOST_FETCH_REPORT_H_
#define ZQ_TOOLS_ZQ_HOST_FETCH_REPORT_H_

#include <string>

struct tagFetchReport {
  double dLookupMs = 0;
  double dConnectMs = 0;
  double dTlsMs = 0;
  double dFirstByteMs = 0;
  double dTotalMs = 0;
  bool bNewConnection = false;
  bool bConnected = false;     // false for "none": no connection was made
  std::string strHttpVersion;  // "1.1", "2", ...; "-" when no answer came
  long lStatus = 0;            // 0 when no answer came
  unsigned long ulBytes = 0;
  std::string strAuthOffered;  // "", "Basic", "Digest", "Digest or Basic", ...
  std::string strAuthUsed;     // "" when no credentials went out
  std::string strContentType;
  std::string strTlsVersion;  // "" over plain HTTP
  std::string strSubject;
  std::string strIssuer;
  std::string strExpires;
  // What decided the camera's trust, from the module's trust line after the
  // report (pin, authority, system, refused); "" without one (plain HTTP).
  std::string strTrust;
};

// "new", "kept" or "none", as the line said.
const char* connectionWord(const tagFetchReport& stReport);

// True when strText holds a report line; fills stReport from it.
bool parseFetchReport(const std::string& strText, tagFetchReport& stReport);

#endif  // ZQ_TOOLS_ZQ_HOST_FETCH_REPORT_H_
