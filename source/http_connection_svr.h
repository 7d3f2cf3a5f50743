// CHttpConnectionSvr: one libcurl easy handle per filter, which downloads
// one picture at a time into a buffer its owner supplies.
//
// The handle lives as long as the filter is open, and with it a multi
// handle of its own that holds libcurl's connection cache: pictures from
// one camera go over one kept-alive connection, and libcurl reconnects when
// the camera has closed it. A kept connection that holds bytes past its
// last answer is replaced before a request goes over it (kept_connection.h).
// Each fetch keeps to its bounds (fetch_bounds.h), and an answer whose end
// cannot be trusted gives no picture (answer_framing.h). Cameras are
// reached directly, never through the process's proxy variables.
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

#include "answer_framing.h"
#include "fetch_bounds.h"
#include "fetch_report.h"
#include "kept_connection.h"
#include "trust_options.h"
#include "url_reading.h"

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
  // no handle, a transfer error or bound, a status outside 200-299, a body
  // longer than the capacity, an answer with a framing fault, or a camera
  // that asked for credentials more than MAX_REQUESTS_PER_FETCH times.
  // A URL whose credentials decode to a control byte, or whose reading ran
  // out of memory, is refused before any request (SRC_ERR_FAILED). oUrl is
  // the reading its owner keeps.
  uint32_t getPicture(const CUrlReading& oUrl, char* pcBuffer, uint32_t& ulLength);
  // The same for a URL read for this call alone.
  uint32_t getPicture(const std::string& strUrl, char* pcBuffer, uint32_t& ulLength);

  bool hasHandle() const { return m_pCurl != nullptr; }

  // Requests one fetch may send. A picture takes 1, the first from a
  // camera with authentication 2 (its 401, then the credentials), 3 when
  // the camera declared its nonce stale in between; a camera that declares
  // every nonce stale would otherwise be asked without end.
  static constexpr uint32_t MAX_REQUESTS_PER_FETCH = 3;

 private:
  static constexpr const char* INIT_NAME = "CHttpConnectionSvr::initHttp";

  // Sets the options that hold for every transfer of the handle. A failure
  // other than the write function's is logged with libcurl's code.
  bool setHandleOptions();
  // The protocols of the first request or of redirects: http and https.
  bool restrictProtocols(bool bRedirects);
  // Name lookups that end at the connect bound (CURLOPT_QUICK_EXIT).
  bool boundNameLookups();
  // True for CURLE_OK; otherwise logs pcOption and libcurl's code.
  bool optionSet(CURLcode enCode, const char* pcOption) const;
  // Before a transfer to oUrl: when it goes to another camera (scheme,
  // host, port) than the handle's last, the handle forgets what it learnt
  // about authentication. False when the handle could not be set up again
  // (it is then released).
  bool forgetOtherCamera(const CUrlReading& oUrl) noexcept;
  // Whether the socket of the plain HTTP/1 connection kept from the last
  // transfer has anything waiting on it: bytes past the last answer, the
  // camera's close or an error. A TLS or HTTP/2 connection is judged only
  // in onRequestReady, where its TLS session can be read.
  bool lastConnectionIsSpoilt() const;
  // Takes the handle out of the multi handle, where it stays after a
  // transfer (fetch_bounds.h).
  void leaveMulti();
  // One transfer into stRecv, from an empty buffer and fresh notes, within
  // what is left of the fetch's bounds.
  CURLcode perform(tagHttpRecvBuf& stRecv, CFetchClock& oClock);
  // The line that says why the transfer gave no picture: a framing fault,
  // the request cap, one of the fetch's bounds or libcurl's error.
  void logTransferFailure(const CUrlReading& oUrl, CURLcode enCode, EBoundHit enHit,
                          const CFetchClock& oClock) const;
  void logRefusedStatus(long lStatus) const;
  // Notes what the last transfer's connection was (TLS, HTTP/2), for the
  // judgement of it before the next request.
  void noteLastConnection();
  // The options of what the fetch report shows (see fetch_report.h).
  bool setReportOptions();
  // libcurl's CURLOPT_PREREQFUNCTION: runs on the connection chosen for a
  // request, right before the request goes out. Notes the TLS version, and
  // stops the transfer when the connection is one kept from an earlier
  // answer and holds bytes past it.
  static int onRequestReady(void* pSelf, char* pcPrimaryIp, char* pcLocalIp, int iPrimaryPort,
                            int iLocalPort);
  // libcurl's CURLOPT_SOCKOPTFUNCTION: notes each socket it makes.
  static int onSocketMade(void* pSelf, curl_socket_t iSocket, curlsocktype enPurpose);

  uint32_t m_ulPortID;
  CURL* m_pCurl;
  CURLM* m_pMulti;
  bool m_bInMulti;
  tagHttpBounds m_stBounds;
  // libcurl's own words for the last failure (CURLOPT_ERRORBUFFER).
  char m_acCurlError[CURL_ERROR_SIZE];
  // What the running transfer showed of itself, for its report line, and
  // what its answers' header lines said of their framing.
  tagTransferNotes m_stNotes;
  tagAnswerFraming m_stFraming;
  // Requests the running fetch sent, and whether it stopped at the cap.
  uint32_t m_ulRequestsSent;
  bool m_bKeptAsking;
  // Whether the handle has had a transfer, and the camera of the last one.
  bool m_bUsed;
  std::string m_strOrigin;
  // The connection of the last request, and whether onRequestReady found
  // the running transfer's connection spoilt.
  tagConnectionEnds m_stLastEnds;
  bool m_bHaveLastEnds;
  bool m_bConnectionSpoilt;
  tagKnownSockets m_stSockets;
  // What the last answer's connection was: TLS, HTTP/2.
  bool m_bLastTls;
  bool m_bLastHttp2;
  // The fetch's own bound that ended the last transfer, if one did.
  EBoundHit m_enLastHit;
  // What the trust file says of each transfer's camera (trust_options.h).
  CTrustOptions m_oTrust;
};

// The User-Agent of every request: "zq-image-source/VERSION".
const char* httpUserAgent();

#endif  // ZQ_SOURCE_HTTP_CONNECTION_SVR_H_
