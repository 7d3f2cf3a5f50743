// CHttpConnectionSvr: one libcurl easy handle per filter, which downloads
// one picture at a time into a buffer its owner supplies.
//
// The handle lives as long as the filter is open, and with it libcurl's
// connection cache: pictures from one camera go over one kept-alive
// connection, and libcurl reconnects when the camera has closed it. A kept
// connection that holds bytes past its last answer, on the socket or inside
// the TLS library, is replaced before a request goes over it (see
// kept_connection.h). Cameras are reached directly, never through the
// process's proxy variables.
// Credentials in the URL are offered as Basic or Digest, whichever the
// camera's 401 asks for; see setHandleOptions.
//
// No lock of its own: the owning filter serialises every call (getPicture
// runs inside readDataPacket with the filter's mutex held; initHttp and
// releaseHttp run from open, close and destruction, which the host never
// overlaps with other calls on the filter).
#ifndef ZQ_SOURCE_HTTP_CONNECTION_SVR_H_
#define ZQ_SOURCE_HTTP_CONNECTION_SVR_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <curl/curl.h>

#include "fetch_report.h"
#include "kept_connection.h"
#include "trust_options.h"

// Bounds on one transfer. readDataPacket holds the filter's lock for the
// whole transfer, so a dead or stalled camera must free its port within
// seconds, while a 2 MiB picture on a slow link still gets through.
struct tagHttpBounds {
  uint32_t ulConnectTimeoutMs;  // TCP and TLS connection set-up
  uint32_t ulLowSpeedBytes;     // a transfer slower than this many bytes/s...
  uint32_t ulLowSpeedSeconds;   // ...for this long is abandoned as stalled
  uint32_t ulTotalTimeoutMs;    // hard cap on the whole transfer
};

#ifndef ZQ_HTTP_SHORT_BOUNDS_MS
// The module's bounds: 5 s to connect; abandoned below 1 KiB/s for 10 s;
// at most 120 s in all (a 2 MiB picture needs about 18 KiB/s).
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {5000, 1024, 10, 120000};
#else
// Only in the fuzz targets that feed the module raw answers: a whole
// transfer within this many milliseconds, so that an answer which stops
// without closing costs a fraction of a second instead of ten.
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {ZQ_HTTP_SHORT_BOUNDS_MS, 1024, 1,
                                               ZQ_HTTP_SHORT_BOUNDS_MS};
#endif

// Receive context of one download, alive only during getPicture.
struct tagHttpRecvBuf {
  uint32_t ulPortID;
  char* pcBuffer;
  uint32_t ulBufSize;
  uint32_t ulDataLen;  // bytes stored so far, never above ulBufSize
};

// libcurl's write callback: appends a chunk to the tagHttpRecvBuf in
// pUserData. A chunk that would pass the capacity aborts the transfer, so a
// body longer than the buffer is never delivered cut short.
extern "C" size_t read_callback(char* pcData, size_t uSize, size_t uCount,
                                void* pUserData);

class CHttpConnectionSvr {
 public:
  explicit CHttpConnectionSvr(uint32_t ulPortID,
                              const tagHttpBounds& stBounds = HTTP_DEFAULT_BOUNDS);
  ~CHttpConnectionSvr();

  CHttpConnectionSvr(const CHttpConnectionSvr&) = delete;
  CHttpConnectionSvr& operator=(const CHttpConnectionSvr&) = delete;

  // Creates the handle if there is none. SRC_OK when a handle exists
  // afterwards, SRC_ERR_FAILED (and no handle) otherwise.
  uint32_t initHttp();

  // Frees the handle, if any. Safe to call any number of times.
  void releaseHttp();

  // Downloads strUrl into pcBuffer. ulLength gives the capacity on entry and
  // receives the body length on success (SRC_OK). Otherwise ulLength is
  // unchanged: SRC_ERR_INVALID_PARAM for bad arguments, SRC_ERR_FAILED for
  // no handle, a transfer error, a status outside 200-299 or a body longer
  // than the capacity.
  uint32_t getPicture(const std::string& strUrl, char* pcBuffer, uint32_t& ulLength);

  bool hasHandle() const { return m_pCurl != nullptr; }

 private:
  // Sets the options that hold for every transfer of the handle. A failure
  // other than the write function's is logged with libcurl's code.
  bool setHandleOptions();
  // The protocols of the first request or of redirects: http and https.
  bool restrictProtocols(bool bRedirects);
  // Name lookups that end at the connect bound (CURLOPT_QUICK_EXIT).
  bool boundNameLookups();
  // True for CURLE_OK; otherwise logs pcOption and libcurl's code.
  bool optionSet(CURLcode enCode, const char* pcOption) const;
  // Before a transfer to strUrl: when it goes to another camera (scheme,
  // host, port) than the handle's last, the handle forgets what it learnt
  // about authentication. False when the handle could not be set up again
  // (it is then released).
  bool forgetOtherCamera(const std::string& strUrl) noexcept;
  // Whether the socket of the connection kept from the last transfer has
  // anything waiting on it: bytes past the last answer, the camera's close
  // or an error. What the TLS library holds only onRequestReady sees.
  bool lastConnectionIsSpoilt() const;
  // One curl_easy_perform into stRecv, from an empty buffer and fresh notes.
  CURLcode perform(tagHttpRecvBuf& stRecv, bool& bHeaderEnded);
  // Log lines of a transfer that gave no picture, and of one that did.
  void logTransferFailure(const std::string& strUrl, CURLcode enCode) const;
  void logRefusedStatus(long lStatus) const;
  // The options of what the fetch report shows (see fetch_report.h).
  bool setReportOptions();
  // libcurl's CURLOPT_PREREQFUNCTION: runs on the connection chosen for a
  // request, right before the request goes out. Notes the TLS version, and
  // stops the transfer when the connection is one kept from an earlier
  // answer and holds bytes past it.
  static int onRequestReady(void* pSelf, char* pcPrimaryIp, char* pcLocalIp, int iPrimaryPort,
                            int iLocalPort);

  uint32_t m_ulPortID;
  CURL* m_pCurl;
  tagHttpBounds m_stBounds;
  // libcurl's own words for the last failure (CURLOPT_ERRORBUFFER).
  char m_acCurlError[CURL_ERROR_SIZE];
  // What the running transfer showed of itself, for its report line.
  tagTransferNotes m_stNotes;
  // Whether the handle has had a transfer, and the camera of the last one.
  bool m_bUsed;
  std::string m_strOrigin;
  // The connection of the last request, and whether onRequestReady found
  // the running transfer's connection spoilt.
  tagConnectionEnds m_stLastEnds;
  bool m_bHaveLastEnds;
  bool m_bConnectionSpoilt;
  // What the trust file says of each transfer's camera (trust_options.h).
  CTrustOptions m_oTrust;
};

// The User-Agent of every request: "zq-image-source/VERSION".
const char* httpUserAgent();

#endif  // ZQ_SOURCE_HTTP_CONNECTION_SVR_H_
