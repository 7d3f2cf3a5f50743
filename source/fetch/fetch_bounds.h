// The fetcher's bounds, all in one place: how long a connection may take to
// set up, how long the camera may fall silent, how long a whole fetch may
// take. readDataPacket holds the filter's lock for the whole fetch, so a
// dead or stalled camera must free its port within seconds, while a 2 MiB
// picture on a slow link still gets through.
//
// Every bound counts from a moment the fetch itself sees: the total from
// the start of getPicture, across the retry on a new connection; the
// silence from the last thing of the answer libcurl let the fetcher see
// arrive (or from the start of the transfer, before any). The transfer runs
// in curl_easy_perform; the connect and total bounds are libcurl's own
// options (CURLOPT_CONNECTTIMEOUT_MS, CURLOPT_TIMEOUT_MS, set before each
// transfer to what is left), the silence is judged in libcurl's progress
// callback, which libcurl calls about once a second while the camera is
// silent: a silence bound ends up to about a second late.
#ifndef ZQ_SOURCE_FETCH_BOUNDS_H_
#define ZQ_SOURCE_FETCH_BOUNDS_H_

#include <stdint.h>

#include <chrono>

#include <curl/curl.h>

struct tagHttpBounds {
  uint32_t ulConnectTimeoutMs;  // TCP and TLS set-up of each connection
  uint32_t ulStallTimeoutMs;    // the longest silence of the camera
  uint32_t ulTotalTimeoutMs;    // the whole fetch, retry included
  // The longest wait for the first sign of an answer to a request sent
  // over a kept connection: a connection that a NAT or firewall forgot
  // (or a camera that rebooted) never answers, and the request is then
  // sent once more over a new connection.
  uint32_t ulKeptSilenceMs;
};

#ifndef ZQ_HTTP_SHORT_BOUNDS_MS
// The module's bounds: 5 s to connect, 10 s of silence, 120 s in all (a
// 2 MiB picture needs about 18 KiB/s), 3 s for a kept connection to show
// it is alive (a live camera answers a request within a fraction of that;
// a slow one still gets its 10 s on the new connection).
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {5000, 10000, 120000, 3000};
#else
// Only in the fuzz targets that feed the module raw answers: a whole
// fetch within this many milliseconds, so that an answer which stops
// without closing costs a fraction of a second instead of ten.
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {ZQ_HTTP_SHORT_BOUNDS_MS, ZQ_HTTP_SHORT_BOUNDS_MS,
                                               ZQ_HTTP_SHORT_BOUNDS_MS, ZQ_HTTP_SHORT_BOUNDS_MS};
#endif

// Which bound ended a transfer, if one of the fetch's own did: the
// silence, the total, or the first answer's wait on a kept connection.
enum class EBoundHit { NONE, STALL, TOTAL, KEPT_SILENT };

// The clock of one fetch: started by getPicture, kept across its retry.
class CFetchClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CFetchClock(const tagHttpBounds& stBounds);

  // Sets the handle's connect and total time-outs to what is left of the
  // fetch. False when nothing is left (the fetch's time is spent; *penCode
  // is then CURLE_OPERATION_TIMEDOUT) or libcurl refused an option
  // (*penCode then holds its code).
  bool applyTo(CURL* pCurl, CURLcode* penCode) const;
  // A new transfer: the silence counts from now, nothing has come yet.
  void startTransfer();
  // The first request of the transfer went out: what came before it
  // (read while the kept connection was judged) is no answer to it.
  void requestSent();
  // Something came from the camera: a header line or body bytes
  // (bAnswer), or a TLS record. The silence starts again.
  void noteArrival(bool bAnswer);
  // libcurl's count of body bytes in the running transfer; more than
  // before is an arrival.
  void noteBodyBytes(curl_off_t llBytes);
  // Whether a header line or body byte came in the running transfer.
  bool answerBegan() const { return m_bAnswerBegan; }
  // The silence bound reached now, if any: KEPT_SILENT when bOnKept (the
  // request went over a kept connection) and nothing has come for the
  // kept connection's bound, STALL after the silence bound.
  EBoundHit silenceReached(bool bOnKept) const;
  // Whether the fetch's whole time is spent.
  bool totalSpent() const { return msLeftOfTotal() <= 0; }

  // Milliseconds since getPicture started.
  double elapsedMs() const;
  // When getPicture started.
  Clock::time_point startedAt() const { return m_tStart; }
  const tagHttpBounds& bounds() const { return m_stBounds; }

 private:
  long msLeftOfTotal() const;

  tagHttpBounds m_stBounds;
  Clock::time_point m_tStart;
  Clock::time_point m_tLastArrival;
  curl_off_t m_llBodyBytes;
  bool m_bArrived;
  bool m_bAnswerBegan;
};

#endif  // ZQ_SOURCE_FETCH_BOUNDS_H_
