#include "transfer_record.h"

#include <string.h>

void startRecord(tagTransferRecord& stRecord, curl_socket_t iKeptSocket) {
  stRecord = tagTransferRecord{};
  stRecord.iKeptSocket = iKeptSocket;
}

void noteAddressTried(tagTransferRecord& stRecord, const char* pcAddress) {
  const size_t uHave = strnlen(stRecord.acTried, sizeof(stRecord.acTried));
  const size_t uAdd = strlen(pcAddress);
  // The same address again (libcurl's own retry of a connect): named once.
  for (const char* pc = stRecord.acTried; (pc = strstr(pc, pcAddress)) != nullptr; pc += uAdd) {
    const bool bStart = pc == stRecord.acTried || pc[-1] == ' ';
    if (bStart && (pc[uAdd] == '\0' || pc[uAdd] == ',')) return;
  }
  const size_t uSeparator = uHave > 0 ? 2 : 0;
  if (uHave + uSeparator + uAdd + 1 > sizeof(stRecord.acTried)) return;
  if (uSeparator > 0) memcpy(stRecord.acTried + uHave, ", ", 2);
  memcpy(stRecord.acTried + uHave + uSeparator, pcAddress, uAdd + 1);
}

bool sendAgain(const tagTransferRecord& stRecord, CURLcode enCode) {
  if (enCode == CURLE_ABORTED_BY_CALLBACK && stRecord.bUnreadInput) return true;
  if (!stRecord.bOnKept) return false;  // a new connection is never tried twice
  if (stRecord.enHit == EBoundHit::REQUEST_LOST) return true;
  // The camera closed or reset the kept connection at the request, or a NAT
  // on the way did: a GET may go again. libcurl tries that itself too, but
  // counts its tries across the handle's transfers and gives up after a few.
  if (stRecord.ulArrivals > 0) return false;
  switch (enCode) {
    case CURLE_PARTIAL_FILE:  // over HTTP/2: the connection ended, the stream open
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool nextFetchNeedsNewConnection(const tagTransferRecord& stRecord, CURLcode enCode) {
  // The fetcher's stop before a fourth request leaves a sound connection.
  if (stRecord.bKeptAsking) return false;
  if (enCode != CURLE_OK) return true;
  // libcurl ends without error when the camera closes mid-header, and
  // takes a status line it reads no status in ("HTTP/200 OK") as status 0.
  const long lStatus = stRecord.stFraming.lStatus;
  return !stRecord.stFraming.bHeaderEnded || lStatus < 100 || lStatus > 599;
}

bool keptRequestUnanswered(const tagTransferRecord& stRecord) {
  return stRecord.bOnKept && stRecord.ulArrivals == 0 && stRecord.enHit == EBoundHit::SILENCE &&
         stRecord.enFate != ERequestFate::LOST;
}
