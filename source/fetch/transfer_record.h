// The facts of one transfer, as libcurl's callbacks saw them: one record,
// emptied in one place before each transfer (startRecord), written only by
// the callbacks and read by the fetcher afterwards. Two decisions read it:
// whether the request goes once more over a new connection (sendAgain),
// and whether the next fetch must take a new connection
// (nextFetchNeedsNewConnection).
#ifndef ZQ_SOURCE_TRANSFER_RECORD_H_
#define ZQ_SOURCE_TRANSFER_RECORD_H_

#include <stdint.h>

#include <curl/curl.h>

#include "answer_framing.h"
#include "fetch_bounds.h"
#include "fetch_report.h"

// What became of the first request over a kept connection while no answer
// came, by the camera's TCP (kept_connection.h, requestFateOf).
enum class ERequestFate {
  UNKNOWN,  // not looked at yet, or not readable
  TAKEN,    // the camera's TCP acknowledged it: the camera has it
  LOST,     // still unacknowledged after the kernel sent it again
};

struct tagTransferRecord {
  // For the report line (fetch_report.h) and what the answer's header
  // lines said of its framing (the header callback's).
  tagTransferNotes stNotes;
  tagAnswerFraming stFraming;
  // Header lines and body chunks that came: the silence starts again at
  // each (the progress callback reads the clock, the others only count).
  uint32_t ulArrivals;
  // Body bytes that came, stored or not.
  uint64_t ullBodyBytes;
  // Requests the transfer sent.
  uint32_t ulRequests;
  // Whether the transfer's first request went over a kept connection, how
  // long that had been idle, and its socket (CURL_SOCKET_BAD if unknown).
  bool bOnKept;
  uint32_t ulKeptIdleMs;
  curl_socket_t iKeptSocket;
  ERequestFate enFate;
  // The kept connection held bytes past its last answer (the transfer
  // stopped before its request), or the request cap was reached.
  bool bUnreadInput;
  bool bKeptAsking;
  // The fetch's own bound that ended the transfer, if one did.
  EBoundHit enHit;
  // The addresses the transfer's connects went to, ", " between them.
  char acTried[96];
  // The connection of the last request agreed on HTTP/2 (tls_session.h).
  bool bHttp2Agreed;
};

// Empties the record for a new transfer whose kept connection, if any, has
// the socket iKeptSocket.
void startRecord(tagTransferRecord& stRecord, curl_socket_t iKeptSocket);

// Adds an address a connect goes to (once each, as long as there is room).
void noteAddressTried(tagTransferRecord& stRecord, const char* pcAddress);

// Whether the request that ended with enCode goes once more over a new
// connection: only on evidence that it was lost. The kept connection held
// bytes past its last answer, or the camera (or a NAT on the way) closed or
// reset it before any answer, or the camera's TCP never took the request.
// A request over a new connection is never sent again.
bool sendAgain(const tagTransferRecord& stRecord, CURLcode enCode);

// Whether the fetch whose transfer ended with enCode (after the fetcher's
// own judgement of the answer's end) leaves its connection unfit for the
// next: a failure of the transport or of the framing (a bound, a stalled
// HTTP/2 stream, a transfer stopped mid-answer, a reset or close before the
// answer ended, an answer refused for its framing). A well-framed answer
// keeps its connection whatever its status.
bool nextFetchNeedsNewConnection(const tagTransferRecord& stRecord, CURLcode enCode);

// Whether the camera left a request on a kept connection unanswered that
// its TCP had taken, for the whole silence bound.
bool keptRequestUnanswered(const tagTransferRecord& stRecord);

#endif  // ZQ_SOURCE_TRANSFER_RECORD_H_
