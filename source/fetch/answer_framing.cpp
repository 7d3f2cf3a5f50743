#include "answer_framing.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"
#include "zq_source_filter.h"

namespace {

constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a header line "Name: value\r\n" when its name is pcName
// (case-insensitive), without the blanks around it; null otherwise.
const char* valueOf(const char* pcLine, size_t uLength, const char* pcName, size_t* puValue) {
  const size_t uName = strlen(pcName);
  if (uLength <= uName || pcLine[uName] != ':' || strncasecmp(pcLine, pcName, uName) != 0) {
    return nullptr;
  }
  const char* pcBegin = pcLine + uName + 1;
  const char* pcEnd = pcLine + uLength;
  while (pcEnd > pcBegin && (pcEnd[-1] == '\n' || pcEnd[-1] == '\r' || isBlank(pcEnd[-1]))) --pcEnd;
  while (pcBegin < pcEnd && isBlank(*pcBegin)) ++pcBegin;
  *puValue = static_cast<size_t>(pcEnd - pcBegin);
  return pcBegin;
}

void copyValue(char* pcTo, size_t uSize, const char* pcFrom, size_t uLength) {
  if (uLength >= uSize) uLength = uSize - 1;
  memcpy(pcTo, pcFrom, uLength);
  pcTo[uLength] = '\0';
}

// "2 MiB" for a whole number of mebibytes, else "N bytes".
void sizeText(char* pcTo, size_t uSize, uint32_t ulBytes) {
  constexpr uint32_t MIB = 1024 * 1024;
  if (ulBytes != 0 && ulBytes % MIB == 0) {
    snprintf(pcTo, uSize, "%lu MiB", static_cast<unsigned long>(ulBytes / MIB));
  } else {
    snprintf(pcTo, uSize, "%lu bytes", static_cast<unsigned long>(ulBytes));
  }
}

bool fault(tagAnswerFraming& stFraming, EFramingFault enFault, const char* pcFirst,
           size_t uFirst, const char* pcSecond = "", size_t uSecond = 0) {
  stFraming.enFault = enFault;
  copyValue(stFraming.acFirst, sizeof(stFraming.acFirst), pcFirst, uFirst);
  copyValue(stFraming.acSecond, sizeof(stFraming.acSecond), pcSecond, uSecond);
  return false;
}

// Calls fnItem(pcItem, uLength) for each item of a comma list, blanks
// around it dropped; stops at the first item it returns false for.
template <typename FnItem>
bool eachItem(const char* pcValue, size_t uValue, FnItem fnItem) {
  const char* const pcEnd = pcValue + uValue;
  for (const char* pc = pcValue; pc <= pcEnd;) {
    const char* pcComma = static_cast<const char*>(memchr(pc, ',', static_cast<size_t>(pcEnd - pc)));
    const char* pcItemEnd = pcComma != nullptr ? pcComma : pcEnd;
    const char* pcBegin = pc;
    while (pcBegin < pcItemEnd && isBlank(*pcBegin)) ++pcBegin;
    const char* pcLast = pcItemEnd;
    while (pcLast > pcBegin && isBlank(pcLast[-1])) --pcLast;
    if (!fnItem(pcBegin, static_cast<size_t>(pcLast - pcBegin))) return false;
    if (pcComma == nullptr) break;
    pc = pcComma + 1;
  }
  return true;
}

bool checkLength(tagAnswerFraming& stFraming, const char* pcValue, size_t uValue) {
  return eachItem(pcValue, uValue, [&stFraming](const char* pcItem, size_t uItem) {
    uint64_t ullLength = 0;
    if (!readContentLength(pcItem, uItem, &ullLength)) {
      return fault(stFraming, EFramingFault::UNREADABLE_LENGTH, pcItem, uItem);
    }
    if (stFraming.bHasLength && ullLength != stFraming.ullLength) {
      // Within libcurl's callback: nothing that may throw.
      char acFirst[24];
      const int iFirst = snprintf(acFirst, sizeof(acFirst), "%llu",
                                  static_cast<unsigned long long>(stFraming.ullLength));
      return fault(stFraming, EFramingFault::TWO_LENGTHS, acFirst,
                   iFirst > 0 ? static_cast<size_t>(iFirst) : 0, pcItem, uItem);
    }
    stFraming.bHasLength = true;
    stFraming.ullLength = ullLength;
    return true;
  });
}

bool checkEncoding(tagAnswerFraming& stFraming, const char* pcValue, size_t uValue) {
  return eachItem(pcValue, uValue, [&stFraming](const char* pcItem, size_t uItem) {
    if (uItem == 0 || (uItem == 8 && strncasecmp(pcItem, "identity", 8) == 0)) return true;
    return fault(stFraming, EFramingFault::ENCODING, pcItem, uItem);
  });
}

void noteTransferEncoding(tagAnswerFraming& stFraming, const char* pcValue, size_t uValue) {
  eachItem(pcValue, uValue, [&stFraming](const char* pcItem, size_t uItem) {
    if (uItem == 7 && strncasecmp(pcItem, "chunked", 7) == 0) stFraming.bChunked = true;
    return true;
  });
}

// A status line "HTTP/1.1 200 ..." or "HTTP/2 200": a new header block.
void startBlock(tagAnswerFraming& stFraming, const char* pcLine, size_t uLength) {
  stFraming.bHeaderEnded = false;
  stFraming.bHasLength = false;
  stFraming.ullLength = 0;
  stFraming.bChunked = false;
  stFraming.stFirst = tagFirstPart{};
  stFraming.bHttp1 = uLength > 7 && memcmp(pcLine, "HTTP/1.", 7) == 0;
  const char* pcSpace = static_cast<const char*>(memchr(pcLine, ' ', uLength));
  long lStatus = 0;
  for (const char* pc = pcSpace != nullptr ? pcSpace + 1 : pcLine + uLength;
       pc < pcLine + uLength && *pc >= '0' && *pc <= '9' && lStatus < 1000; ++pc) {
    lStatus = lStatus * 10 + (*pc - '0');
  }
  stFraming.lStatus = lStatus;
}

}  // namespace

size_t header_callback(char* pcData, size_t uSize, size_t uCount, void* pUserData) {
  const size_t uLength = uSize * uCount;
  tagAnswerFraming* pstFraming = static_cast<tagAnswerFraming*>(pUserData);
  if (pstFraming == nullptr || pcData == nullptr) return uLength;
  tagAnswerFraming& stFraming = *pstFraming;
  if ((uLength == 2 && pcData[0] == '\r' && pcData[1] == '\n') ||
      (uLength == 1 && pcData[0] == '\n')) {
    stFraming.bHeaderEnded = true;
    return uLength;
  }
  if (uLength >= 5 && memcmp(pcData, "HTTP/", 5) == 0) {
    startBlock(stFraming, pcData, uLength);
    if (stFraming.lStatus != 206) return uLength;
    fault(stFraming, EFramingFault::PARTIAL_CONTENT, "", 0);
    return 0;
  }
  // Only a successful answer's body can become the picture.
  const bool bSuccess = stFraming.lStatus >= 200 && stFraming.lStatus <= 299;
  size_t uValue = 0;
  const char* pcValue = nullptr;
  bool bSound = true;
  if ((pcValue = valueOf(pcData, uLength, "Content-Length", &uValue)) != nullptr) {
    bSound = checkLength(stFraming, pcValue, uValue);
  } else if ((pcValue = valueOf(pcData, uLength, "Content-Encoding", &uValue)) != nullptr) {
    bSound = checkEncoding(stFraming, pcValue, uValue);
  } else if ((pcValue = valueOf(pcData, uLength, "Transfer-Encoding", &uValue)) != nullptr) {
    noteTransferEncoding(stFraming, pcValue, uValue);
  } else if (bSuccess && (pcValue = valueOf(pcData, uLength, "Content-Range", &uValue)) != nullptr) {
    bSound = fault(stFraming, EFramingFault::CONTENT_RANGE, pcValue, uValue);
  } else if (bSuccess && (pcValue = valueOf(pcData, uLength, "Content-Type", &uValue)) != nullptr &&
             startFirstPart(stFraming.stFirst, pcValue, uValue) &&
             stFraming.stFirst.enProgress == EPartProgress::UNFRAMABLE) {
    stFraming.pcWhy = stFraming.stFirst.pcWhy;
    bSound = fault(stFraming, EFramingFault::STREAM, "", 0);
  }
  // Fewer bytes than handed over: libcurl stops the transfer.
  return bSound ? uLength : 0;
}

bool answerEndIsSound(tagAnswerFraming& stFraming, bool bTls) {
  // Answers without a body (RFC 9112 6.3) need no end.
  const bool bBodyless = stFraming.lStatus == 204 || stFraming.lStatus == 304 ||
                         (stFraming.lStatus >= 100 && stFraming.lStatus < 200);
  // A stream's first part ended where the fetcher stopped the transfer.
  if (!bTls || !stFraming.bHttp1 || stFraming.bHasLength || stFraming.bChunked || bBodyless ||
      stFraming.bCloseNotify || firstPartTaken(stFraming)) {
    return true;
  }
  fault(stFraming, EFramingFault::NO_CLOSE_NOTIFY, "", 0);
  return false;
}

size_t storeStreamChunk(tagAnswerFraming& stFraming, char* pcBuffer, uint32_t ulBufSize,
                        uint32_t* pulDataLen, const char* pcData, size_t uChunk) {
  tagFirstPart& stFirst = stFraming.stFirst;
  if (stFraming.enFault != EFramingFault::NONE || stFirst.enProgress != EPartProgress::MORE) {
    return 0;
  }
  // *pulDataLen never exceeds ulBufSize, so the room left cannot wrap.
  const size_t uRoom = ulBufSize - *pulDataLen;
  const size_t uTake = uChunk < uRoom ? uChunk : uRoom;
  if (pcData != nullptr && uTake > 0) {
    memcpy(pcBuffer + *pulDataLen, pcData, uTake);
    *pulDataLen += static_cast<uint32_t>(uTake);
  }
  switch (readFirstPart(stFirst, pcBuffer, *pulDataLen)) {
    case EPartProgress::COMPLETE: {
      // The picture is the part's body alone, at the buffer's start.
      const size_t uPart = stFirst.uBodyEnd - stFirst.uBodyBegin;
      memmove(pcBuffer, pcBuffer + stFirst.uBodyBegin, uPart);
      *pulDataLen = static_cast<uint32_t>(uPart);
      return 0;
    }
    case EPartProgress::UNFRAMABLE:
      stFraming.pcWhy = stFirst.pcWhy;
      fault(stFraming, EFramingFault::STREAM, "", 0);
      return 0;
    case EPartProgress::MORE: break;
  }
  if (uTake == uChunk) return uChunk;
  char acSize[32];
  sizeText(acSize, sizeof(acSize), ulBufSize);
  stFraming.pcWhy = "its first part does not end within the picture buffer of";
  fault(stFraming, EFramingFault::STREAM_TOO_LONG, "", 0, acSize, strlen(acSize));
  return 0;
}

void noteTooLong(tagAnswerFraming& stFraming, uint32_t ulBufSize) {
  char acSize[32];
  sizeText(acSize, sizeof(acSize), ulBufSize);
  fault(stFraming, EFramingFault::TOO_LONG, acSize, strlen(acSize));
}

CURLcode judgeStreamEnd(tagAnswerFraming& stFraming, CURLcode enCode, bool bBoundHit,
                        bool bSilence) {
  if (!stFraming.stFirst.bActive) return enCode;
  if (firstPartTaken(stFraming)) return enCode == CURLE_WRITE_ERROR ? CURLE_OK : enCode;
  if (stFraming.enFault == EFramingFault::NONE) {
    stFraming.pcWhy = !bBoundHit ? "it ended before its first part did"
                      : bSilence ? "the camera fell silent before its first part ended"
                                 : "its first part did not end within the fetch's time";
    fault(stFraming, bBoundHit ? EFramingFault::STREAM_TIMED_OUT : EFramingFault::STREAM_CUT, "",
          0);
  }
  return enCode == CURLE_OK ? framingFaultCode(stFraming.enFault) : enCode;
}

EStreamNote streamNoteOf(const tagAnswerFraming& stFraming) {
  if (!stFraming.stFirst.bActive) return EStreamNote::NONE;
  return firstPartTaken(stFraming) ? EStreamNote::FIRST_PART : EStreamNote::REFUSED;
}

CURLcode framingFaultCode(EFramingFault enFault) {
  switch (enFault) {
    case EFramingFault::NONE: return CURLE_OK;
    case EFramingFault::UNREADABLE_LENGTH:
    case EFramingFault::TWO_LENGTHS: return CURLE_WEIRD_SERVER_REPLY;
    case EFramingFault::ENCODING: return CURLE_BAD_CONTENT_ENCODING;
    case EFramingFault::NO_CLOSE_NOTIFY: return CURLE_RECV_ERROR;
    case EFramingFault::PARTIAL_CONTENT: return CURLE_HTTP_RETURNED_ERROR;
    case EFramingFault::CONTENT_RANGE: return CURLE_RANGE_ERROR;
    case EFramingFault::TOO_LONG: return CURLE_WRITE_ERROR;
    case EFramingFault::STREAM: return CURLE_WEIRD_SERVER_REPLY;
    case EFramingFault::STREAM_TOO_LONG: return CURLE_FILESIZE_EXCEEDED;
    case EFramingFault::STREAM_CUT: return CURLE_PARTIAL_FILE;
    case EFramingFault::STREAM_TIMED_OUT: return CURLE_OPERATION_TIMEDOUT;
  }
  return CURLE_WEIRD_SERVER_REPLY;
}

void logFramingFault(const tagAnswerFraming& stFraming, uint32_t ulPortID) {
  const CPortTag oPort(ulPortID);
  switch (stFraming.enFault) {
    case EFramingFault::NONE: return;
    case EFramingFault::UNREADABLE_LENGTH:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer's Content-Length \"%s\" cannot "
                  "be read.",
                  FETCH_NAME, oPort.getText(), COutsideText(stFraming.acFirst).getText());
      return;
    case EFramingFault::TWO_LENGTHS:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer has two different lengths, %s "
                  "and %s.",
                  FETCH_NAME, oPort.getText(), COutsideText(stFraming.acFirst).getText(),
                  COutsideText(stFraming.acSecond).getText());
      return;
    case EFramingFault::ENCODING:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer's encoding \"%s\" was not asked "
                  "for.",
                  FETCH_NAME, oPort.getText(), COutsideText(stFraming.acFirst).getText());
      return;
    case EFramingFault::NO_CLOSE_NOTIFY:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer, whose end was the connection's, "
                  "ended without TLS close_notify: it may be cut short.",
                  FETCH_NAME, oPort.getText());
      return;
    case EFramingFault::PARTIAL_CONTENT:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer is partial (HTTP status 206), "
                  "and the module asks for no range.",
                  FETCH_NAME, oPort.getText());
      return;
    case EFramingFault::CONTENT_RANGE:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer has a Content-Range \"%s\", "
                  "and the module asks for no range.",
                  FETCH_NAME, oPort.getText(), COutsideText(stFraming.acFirst).getText());
      return;
    case EFramingFault::TOO_LONG:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer is longer than %s, the picture "
                  "buffer.",
                  FETCH_NAME, oPort.getText(), stFraming.acFirst);
      return;
    case EFramingFault::STREAM:
    case EFramingFault::STREAM_TOO_LONG:
    case EFramingFault::STREAM_CUT:
    case EFramingFault::STREAM_TIMED_OUT:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The URL is a stream "
                  "(multipart/x-mixed-replace), and %s%s%s.",
                  FETCH_NAME, oPort.getText(), stFraming.pcWhy != nullptr ? stFraming.pcWhy : "",
                  stFraming.acSecond[0] != '\0' ? " " : "", stFraming.acSecond);
      return;
  }
}
