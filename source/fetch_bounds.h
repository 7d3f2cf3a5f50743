// The fetcher's bounds, all in one place: how long a connection may take to
// set up, how long the camera may fall silent, how long a whole fetch may
// take. readDataPacket holds the filter's lock for the whole fetch, so a
// dead or stalled camera must free its port within seconds, while a 2 MiB
// picture on a slow link still gets through.
//
// Every bound counts from a moment the fetch itself sees: the total from
// the start of getPicture, across the retry on a new connection; the
// silence from the last byte of the answer received (or from the start,
// before any). The transfer runs on a multi handle of the fetcher's own
// (runBoundedTransfer), whose wait ends at the next bound, so that each
// holds to a few milliseconds: libcurl's own low-speed check averages over
// seconds, and curl_easy_perform wakes only once a second while a camera
// is silent.
#ifndef ZQ_SOURCE_FETCH_BOUNDS_H_
#define ZQ_SOURCE_FETCH_BOUNDS_H_

#include <stdint.h>

#include <chrono>

#include <curl/curl.h>

struct tagHttpBounds {
  uint32_t ulConnectTimeoutMs;  // TCP and TLS set-up of each connection
  uint32_t ulStallTimeoutMs;    // the longest silence of the camera
  uint32_t ulTotalTimeoutMs;    // the whole fetch, retry included
};

#ifndef ZQ_HTTP_SHORT_BOUNDS_MS
// The module's bounds: 5 s to connect, 10 s of silence, 120 s in all (a
// 2 MiB picture needs about 18 KiB/s).
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {5000, 10000, 120000};
#else
// Only in the fuzz targets that feed the module raw answers: a whole
// fetch within this many milliseconds, so that an answer which stops
// without closing costs a fraction of a second instead of ten.
constexpr tagHttpBounds HTTP_DEFAULT_BOUNDS = {ZQ_HTTP_SHORT_BOUNDS_MS, ZQ_HTTP_SHORT_BOUNDS_MS,
                                               ZQ_HTTP_SHORT_BOUNDS_MS};
#endif

// Which bound ended a transfer, if one of the fetch's own did.
enum class EBoundHit { NONE, STALL, TOTAL };

// The clock of one fetch: started by getPicture, kept across its retry.
class CFetchClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CFetchClock(const tagHttpBounds& stBounds);

  // Sets the handle's connect and total time-outs to what is left of the
  // fetch. False when nothing is left (the fetch's time is spent) or
  // libcurl refused an option (*penCode then holds its code).
  bool applyTo(CURL* pCurl, CURLcode* penCode) const;
  // A new transfer: libcurl's byte counts start again from 0.
  void startTransfer() { m_llBytesSeen = 0; }
  // Notes the bytes libcurl counted so far in the running transfer; more
  // than before restarts the silence.
  void noteBytes(curl_off_t llBytes);
  // Milliseconds until the nearest bound; 0 when one is reached.
  long msToNextBound() const;
  // The bound reached now, if any.
  EBoundHit boundReached() const;

  // Milliseconds since getPicture started.
  double elapsedMs() const;
  const tagHttpBounds& bounds() const { return m_stBounds; }

 private:
  long msLeftOfTotal() const;

  tagHttpBounds m_stBounds;
  Clock::time_point m_tStart;
  Clock::time_point m_tLastByte;
  curl_off_t m_llBytesSeen;
};

// Runs the transfer set up on pCurl through pMulti until it ends or the
// clock reaches a bound (*penHit says which; the code is then
// CURLE_OPERATION_TIMEDOUT). A transfer that ended by itself stays in the
// multi handle, where libcurl still answers CURLINFO_ACTIVESOCKET for its
// kept connection; *pbInMulti says whether it is there.
CURLcode runBoundedTransfer(CURLM* pMulti, CURL* pCurl, CFetchClock& oClock, EBoundHit* penHit,
                            bool* pbInMulti);

#endif  // ZQ_SOURCE_FETCH_BOUNDS_H_
