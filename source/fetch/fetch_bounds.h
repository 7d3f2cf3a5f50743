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
  uint32_t ulSilenceMs;         // the longest silence of the camera
  uint32_t ulTotalTimeoutMs;    // the whole fetch, retry included
  // How long a request over a kept connection waits, with no answer, before
  // the fetcher asks the kernel whether the camera's TCP took it: one that
  // a NAT or firewall forgot (or a camera that rebooted) never acknowledges
  // it, and the request then goes once more over a new connection. Judged
  // in the progress callback, about once a second: the look comes at the
  // first call past this bound, and again each second while the kernel has
  // not yet sent the request again.
  uint32_t ulLossCheckMs;
};

#ifndef ZQ_HTTP_SHORT_BOUNDS_MS
// The module's bounds: 5 s to connect, 10 s of silence, 120 s in all (a
// 2 MiB picture needs about 18 KiB/s); a kept connection's request is
// looked at from 0.8 s on, so that the progress callback's call about a
// second after the request already looks (a lost request is found within
// about 1 s, 2 s when the first call came early).
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {5000, 10000, 120000, 800};
#else
// Only in the fuzz targets that feed the module raw answers: a whole
// fetch within this many milliseconds, so that an answer which stops
// without closing costs a fraction of a second instead of ten.
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {ZQ_HTTP_SHORT_BOUNDS_MS, ZQ_HTTP_SHORT_BOUNDS_MS,
                                               ZQ_HTTP_SHORT_BOUNDS_MS, ZQ_HTTP_SHORT_BOUNDS_MS};
#endif

// Which bound ended a transfer, if one of the fetch's own did: the
// silence, the total, or a request over a kept connection that the
// camera's TCP never took (the fetcher's own stop, sent again).
enum class EBoundHit { NONE, SILENCE, TOTAL, REQUEST_LOST };

// The clock of one fetch: started by getPicture, kept across its retry.
class CFetchClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CFetchClock(const tagHttpBounds& stBounds);

  // A new transfer, at one read of the clock: sets the handle's connect and
  // total time-outs to what is left of the fetch, and the silence counts
  // from now, nothing has come yet. False when nothing is left (the
  // fetch's time is spent; *penCode is then CURLE_OPERATION_TIMEDOUT) or
  // libcurl refused an option (*penCode then holds its code).
  bool startTransfer(CURL* pCurl, CURLcode* penCode);
  // The first request of the transfer went out, now (returned): what came
  // before it (read while the kept connection was judged) is no answer to
  // it.
  Clock::time_point requestSent();
  // The clock's one read in a progress call: ulArrivals is the transfer's
  // count of header lines and body chunks so far; more than at the last
  // call is an arrival, and the silence starts again.
  // Inline, with silenceReached: libcurl calls the progress callback for
  // every body chunk, and these are all it asks of the clock there.
  Clock::time_point tick(uint32_t ulArrivals) {
    const Clock::time_point tNow = Clock::now();
    if (ulArrivals != m_ulArrivals) {
      m_ulArrivals = ulArrivals;
      m_tLastArrival = tNow;
    }
    return tNow;
  }
  // Whether the silence bound is reached at tNow (of tick).
  bool silenceReached(Clock::time_point tNow) const {
    return tNow - m_tLastArrival >= std::chrono::milliseconds(m_stBounds.ulSilenceMs);
  }
  // Whether a request without an answer has waited ulLossCheckMs at tNow.
  bool lossCheckDue(Clock::time_point tNow) const;
  // Whether the fetch's whole time is spent.
  bool totalSpent() const { return msLeftOfTotal(Clock::now()) <= 0; }

  // The transfer has ended, now (returned).
  Clock::time_point endTransfer();
  // Milliseconds from getPicture's start to the end of its last transfer
  // (or to the start of one that did not run): the judging after
  // it takes microseconds, and no clock read is made for it.
  double elapsedMs() const;
  // When getPicture started.
  Clock::time_point startedAt() const { return m_tStart; }
  const tagHttpBounds& bounds() const { return m_stBounds; }

 private:
  long msLeftOfTotal(Clock::time_point tNow) const;

  tagHttpBounds m_stBounds;
  Clock::time_point m_tStart;
  Clock::time_point m_tLastArrival;
  Clock::time_point m_tRequest;
  Clock::time_point m_tEnd;
  uint32_t m_ulArrivals;
};

#endif  // ZQ_SOURCE_FETCH_BOUNDS_H_
