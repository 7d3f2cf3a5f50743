// CHttpConnectionSvr: one libcurl easy handle per filter, which downloads
// one picture at a time into a buffer its owner supplies.
//
// The handle lives as long as the filter is open, and with it libcurl's
// connection cache: pictures from one camera go over one kept-alive
// connection, and libcurl reconnects when the camera has closed it. A kept
// connection that holds bytes past its last answer is replaced before a
// request goes over it (kept_connection.h); one whose transport or framing
// failed in a fetch is not used again, while a well-framed answer keeps it
// whatever its status. A request over a kept connection goes once more
// over a new connection only on evidence that it was lost: the connection
// closed or reset before an answer, or the camera's TCP never took it
// (transfer_record.h). Each fetch runs curl_easy_perform within its bounds
// (fetch_bounds.h), and an answer whose end cannot be trusted gives no
// picture (answer_framing.h). After a failed fetch the camera's name is
// looked up anew. Cameras are reached directly, never through the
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

#include "answer_framing.h"
#include "fetch_bounds.h"
#include "fetch_report.h"
#include "kept_connection.h"
#include "text/port_tag.h"
#include "transfer_record.h"
#include "trust/trust_options.h"
#include "text/url_reading.h"

// Receive context of one download, alive only during getPicture.
struct tagHttpRecvBuf {
  uint32_t ulPortID;
  char* pcBuffer;
  uint32_t ulBufSize;
  uint32_t ulDataLen;  // bytes stored so far, never above ulBufSize
  // The running transfer's record (transfer_record.h): each chunk is an
  // arrival; what the answer's header said of its framing: a stream's
  // chunks go to storeStreamChunk, and a body too long is noted there.
  tagTransferRecord* pstRecord;
};

// libcurl's write callback: appends a chunk to the tagHttpRecvBuf in
// pUserData. A chunk that would pass the capacity aborts the transfer, so a
// body longer than the buffer is never delivered cut short. A stream's
// chunks are read for its first part (storeStreamChunk).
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

  // Downloads oUrl's URL into pcBuffer. ulLength gives the capacity on entry and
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
  // A picture that held the port longer than this gets a line of its own.
  static constexpr uint32_t SLOW_FETCH_MS = 5000;
  // TCP keepalive of every camera connection: the first probe after this
  // many seconds idle, then one every KEEPALIVE_INTERVAL_S while none is
  // answered. Below the idle times after which NATs and firewalls forget
  // a connection (30 s and more), so that a kept connection stays known.
  static constexpr long KEEPALIVE_IDLE_S = 10;
  static constexpr long KEEPALIVE_INTERVAL_S = 5;

 private:
  static constexpr const char* INIT_NAME = "CHttpConnectionSvr::initHttp";
  static constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";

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
  // of the last camera (its authentication, its kept connection's
  // answers). False when the handle could not be set up again (it is then
  // released).
  bool switchCamera(const CUrlReading& oUrl) noexcept;
  // The socket of the connection kept from the last transfer, if any
  // (CURLINFO_ACTIVESOCKET, which needs no system call). Whether anything
  // waits on it (bytes past the last answer, the camera's close, an error)
  // is judged in onRequestReady, once libcurl has chosen the connection for
  // the request: one look, over plain HTTP and TLS alike.
  curl_socket_t keptSocket() const;
  // Sets the handle up for one fetch of oUrl into stRecv: its camera,
  // the connection to use, the trust file's rules, the URL. False (the
  // reason logged) when any of it failed.
  // *piKeptSocket receives the socket of the connection kept for it, if
  // the fetch may use one.
  bool prepareFetch(const CUrlReading& oUrl, tagHttpRecvBuf& stRecv, curl_socket_t* piKeptSocket);
  // One transfer into stRecv, from an empty buffer and a fresh record,
  // within what is left of the fetch's bounds.
  // iKeptSocket: the kept connection's socket, CURL_SOCKET_BAD for none.
  CURLcode perform(tagHttpRecvBuf& stRecv, CFetchClock& oClock, curl_socket_t iKeptSocket);
  // Sets how long libcurl keeps a name's addresses: 0 (looked up anew)
  // when bAnew, libcurl's 60 s otherwise; only when that changes.
  bool lookUpAnew(bool bAnew);
  // Judges the finished transfer: SRC_OK for a picture; otherwise
  // SRC_ERR_FAILED with the transfer-failure line and the line that names
  // the fault.
  uint32_t judgeTransfer(const CUrlReading& oUrl, CURLcode enCode, const CFetchClock& oClock,
                         uint32_t ulBytes);
  // The transfer-failure line, the one line with HTTP_TRANSFER_MODULE_ID:
  // libcurl's code, or the one libcurl gives for the same fault.
  void logFailureCode(CURLcode enCode) const;
  // The line that says why the transfer gave no picture: a framing fault,
  // the request cap, one of the fetch's bounds or libcurl's error.
  void logTransferFault(const CUrlReading& oUrl, CURLcode enCode,
                        const CFetchClock& oClock) const;
  // The line of the bound that ended the transfer, saying where the answer
  // stopped (its status, body bytes of how many) and naming the
  // connection: a new one, or one kept idle for so long.
  void logBound(EBoundHit enHit, const CFetchClock& oClock) const;
  // Where the answer stopped, for a bound's line: "the camera sent no
  // answer", or "the answer (HTTP status S) stopped after B [of N] body
  // bytes".
  void describeAnswerEnd(char* pcText, size_t uSize) const;
  // The scheme of the last request's Authorization, for the report line,
  // from what libcurl found the camera offer (CURLINFO_HTTPAUTH_AVAIL) and
  // the module's own choice of schemes.
  void noteAuthUsed(const CUrlReading& oUrl);
  // After a fetch: notes, with one line the first time, a camera that left
  // a request over a kept connection unanswered that its TCP had taken.
  void noteKeptUnanswered();
  void logRefusedStatus(long lStatus) const;
  // After a fetch: counts failures, and writes the line of a camera that
  // answers again and the one of a picture that held the port long.
  void noteOutcome(bool bPicture, const CFetchClock& oClock);
  // Notes whether the last transfer's connection was HTTP/2, for the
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
  // libcurl's CURLOPT_OPENSOCKETFUNCTION: notes the address each connect
  // goes to (libcurl's text after a failed connect names only the host),
  // and makes the socket as libcurl would.
  static curl_socket_t onOpenSocket(void* pSelf, curlsocktype enPurpose,
                                    curl_sockaddr* pstAddress);
  // libcurl's CURLOPT_HEADERFUNCTION: each header line is an arrival, and
  // is read for the answer's framing (header_callback).
  static size_t onHeader(char* pcData, size_t uSize, size_t uCount, void* pSelf);
  // libcurl's CURLOPT_XFERINFOFUNCTION, after each read and about once a
  // second while the camera is silent: ends the transfer at the silence
  // bound, and finds a request over a kept connection that the camera's
  // TCP never took (requestFateOf, only once the loss check is due).
  static int onProgress(void* pSelf, curl_off_t llDownTotal, curl_off_t llDownNow,
                        curl_off_t llUpTotal, curl_off_t llUpNow);

  uint32_t m_ulPortID;
  // The port's "[PortID: n]", made once.
  CPortTag m_oTag;
  CURL* m_pCurl;
  tagHttpBounds m_stBounds;
  // The running fetch's clock, null between fetches.
  CFetchClock* m_pClock;
  // libcurl's own words for the last failure (CURLOPT_ERRORBUFFER).
  char m_acCurlError[CURL_ERROR_SIZE];
  // The facts of the running (or last) transfer.
  tagTransferRecord m_stRecord;
  // Requests the running fetch sent, over its transfers.
  uint32_t m_ulRequestsSent;
  // Whether the handle has had a transfer, and the camera of the last one.
  bool m_bUsed;
  std::string m_strOrigin;
  // The connection of the last request.
  tagConnectionEnds m_stLastEnds;
  bool m_bHaveLastEnds;
  tagKnownSockets m_stSockets;
  // Whether the last answer's connection was HTTP/2.
  bool m_bLastHttp2;
  // When the handle's last transfer ended; whether the next fetch must take
  // a new connection (nextFetchNeedsNewConnection), and whether it looks
  // the camera's name up anew (after any failed fetch).
  CFetchClock::Clock::time_point m_tLastTransferEnd;
  bool m_bNewConnectionNext;
  bool m_bLookUpNext;
  // Whether the handle's name lookups are set to be made anew.
  bool m_bLookingUpAnew;
  // The camera left a request over a kept connection unanswered that its
  // TCP had taken: every later fetch of it takes a new connection.
  bool m_bKeptUnanswered;
  // The scheme libcurl picked from the camera's last 401 (CURLAUTH_...),
  // which it uses from then on; 0 before any.
  long m_lAuthPicked;
  // Fetches in a row that gave no picture, and when the first began.
  uint32_t m_ulFailedFetches;
  CFetchClock::Clock::time_point m_tFirstFailure;
  // What the trust file says of each transfer's camera (trust_options.h).
  CTrustOptions m_oTrust;
};

// The User-Agent of every request: "zq-image-source/VERSION".
const char* httpUserAgent();

#endif  // ZQ_SOURCE_HTTP_CONNECTION_SVR_H_
