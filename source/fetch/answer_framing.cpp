#include "answer_framing.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "picture_format.h"
#include "text/module_log.h"
#include "text/port_tag.h"
#include "zq_source_filter.h"

namespace {

constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text from pcBegin to pcEnd without the blanks and line end around it.
const char* trimmedValue(const char* pcBegin, const char* pcEnd, size_t* puValue) {
  while (pcEnd > pcBegin && (pcEnd[-1] == '\n' || pcEnd[-1] == '\r' || isBlank(pcEnd[-1]))) --pcEnd;
  while (pcBegin < pcEnd && isBlank(*pcBegin)) ++pcBegin;
  *puValue = static_cast<size_t>(pcEnd - pcBegin);
  return pcBegin;
}

// The value of a header line "Name: value\r\n" when its name is acName
// (case-insensitive), without the blanks around it; null otherwise. Most
// lines of an answer frame nothing: the colon's place, known from the
// name's length, turns them away before any comparison of text.
template <size_t N>
inline const char* valueOf(const char* pcLine, size_t uLength, const char (&acName)[N],
                           size_t* puValue) {
  constexpr size_t uName = N - 1;
  if (uLength <= uName || pcLine[uName] != ':' || strncasecmp(pcLine, acName, uName) != 0) {
    return nullptr;
  }
  return trimmedValue(pcLine + uName + 1, pcLine + uLength, puValue);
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
  stFraming.bOpeningRead = false;
  stFraming.stContent = tagAnswerContent{};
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
  // Only a successful answer's body can become the picture: an interim
  // answer's or a 401's header lines are libcurl's alone.
  if (stFraming.lStatus < 200 || stFraming.lStatus > 299) return uLength;
  size_t uValue = 0;
  const char* pcValue = nullptr;
  bool bSound = true;
  if ((pcValue = valueOf(pcData, uLength, "Content-Length", &uValue)) != nullptr) {
    bSound = checkLength(stFraming, pcValue, uValue);
  } else if ((pcValue = valueOf(pcData, uLength, "Content-Encoding", &uValue)) != nullptr) {
    bSound = checkEncoding(stFraming, pcValue, uValue);
  } else if ((pcValue = valueOf(pcData, uLength, "Transfer-Encoding", &uValue)) != nullptr) {
    noteTransferEncoding(stFraming, pcValue, uValue);
  } else if ((pcValue = valueOf(pcData, uLength, "Content-Range", &uValue)) != nullptr) {
    bSound = fault(stFraming, EFramingFault::CONTENT_RANGE, pcValue, uValue);
  } else if ((pcValue = valueOf(pcData, uLength, "Content-Type", &uValue)) != nullptr) {
    noteAnswerType(stFraming.stContent, pcValue, uValue);
    if (startFirstPart(stFraming.stFirst, pcValue, uValue) &&
        stFraming.stFirst.enProgress == EPartProgress::UNFRAMABLE) {
      stFraming.pcWhy = stFraming.stFirst.pcWhy;
      bSound = fault(stFraming, EFramingFault::STREAM, "", 0);
    }
  }
  // Fewer bytes than handed over: libcurl stops the transfer.
  return bSound ? uLength : 0;
}

bool answerEndIsSound(tagAnswerFraming& stFraming, bool bTls, const char* pcBody,
                      uint32_t ulBytes, uint32_t ulPortID) {
  // Answers without a body (RFC 9112 6.3) need no end, and only a
  // successful answer can be a picture.
  const long lStatus = stFraming.lStatus;
  const bool bBodyless = lStatus == 204 || lStatus == 304 || lStatus < 200 || lStatus > 299;
  // A length or the last chunk ends the body, and so does the camera's
  // close_notify an HTTP/1 body over TLS. A stream's first part is judged
  // as it is read (multipart_answer.h).
  const bool bNoNotify = bTls && stFraming.bHttp1 && !stFraming.bCloseNotify;
  if (bBodyless || stFraming.bHasLength || (stFraming.bHttp1 && stFraming.bChunked) ||
      (stFraming.bHttp1 && bTls && !bNoNotify) || firstPartTaken(stFraming) || ulBytes == 0) {
    return true;
  }
  const EPictureFormat enFormat = pictureFormatOf(pcBody, ulBytes);
  switch (pictureEndOf(pcBody, ulBytes)) {
    case EPictureEnd::WHOLE:
      if (bNoNotify) {
        ZQ_HTTP_LOG(LOG_LEVEL_DEBUG, SRC_OK,
                    "[%s] %s the answer ended without TLS close_notify; its %s ends as one "
                    "does, and is taken.",
                    FETCH_NAME, CPortTag(ulPortID).getText(), pictureFormatName(enFormat));
      }
      return true;
    case EPictureEnd::CUT: {
      const char* pcName = pictureFormatName(enFormat);
      fault(stFraming, EFramingFault::CUT_PICTURE, pcName, strlen(pcName));
      return false;
    }
    case EPictureEnd::UNCHECKED: break;
  }
  if (!bNoNotify) return true;
  fault(stFraming, EFramingFault::NO_CLOSE_NOTIFY, "", 0);
  return false;
}

void judgeAnswerContent(tagAnswerFraming& stFraming, const char* pcBody, uint32_t ulBytes) {
  if (!stFraming.bHeaderEnded || stFraming.lStatus < 200 || stFraming.lStatus > 299) return;
  answerIsPicture(stFraming.stContent, stFraming.lStatus, pcBody, ulBytes);
}

// The rest of takesStreamChunk, for an answer whose type says nothing and
// whose opening is not read yet.
bool readsStreamOpening(tagAnswerFraming& stFraming, const char* pcBuffer, uint32_t ulDataLen,
                        const char* pcData, size_t uChunk) {
  // The opening, from what is stored and the chunk.
  char acOpening[STREAM_OPENING_BYTES];
  const size_t uStored = ulDataLen < sizeof(acOpening) ? ulDataLen : sizeof(acOpening);
  memcpy(acOpening, pcBuffer, uStored);
  size_t uFromChunk = sizeof(acOpening) - uStored;
  if (pcData == nullptr || uChunk < uFromChunk) uFromChunk = pcData == nullptr ? 0 : uChunk;
  memcpy(acOpening + uStored, pcData, uFromChunk);
  switch (readStreamOpening(stFraming.stFirst, acOpening, uStored + uFromChunk)) {
    case EStreamOpening::STREAM:
      stFraming.bOpeningRead = true;
      return true;
    case EStreamOpening::NO_STREAM: stFraming.bOpeningRead = true; return false;
    case EStreamOpening::MORE: break;
  }
  return false;
}

size_t storeStreamChunk(tagAnswerFraming& stFraming, char* pcBuffer, uint32_t ulBufSize,
                        uint32_t* pulDataLen, const char* pcData, size_t uChunk) {
  tagFirstPart& stFirst = stFraming.stFirst;
  if (stFraming.enFault != EFramingFault::NONE || stFirst.enProgress != EPartProgress::MORE) {
    return 0;
  }
  const char* pcLeft = pcData;
  size_t uLeft = pcData != nullptr ? uChunk : 0;
  for (;;) {
    // *pulDataLen never exceeds ulBufSize, so the room left cannot wrap.
    const size_t uRoom = ulBufSize - *pulDataLen;
    const size_t uTake = uLeft < uRoom ? uLeft : uRoom;
    if (uTake > 0) {
      memcpy(pcBuffer + *pulDataLen, pcLeft, uTake);
      *pulDataLen += static_cast<uint32_t>(uTake);
      pcLeft += uTake;
      uLeft -= uTake;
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
    // The delimiter and the part's header take no room from its body.
    const size_t uBefore = *pulDataLen;
    *pulDataLen = static_cast<uint32_t>(dropPartHead(stFirst, pcBuffer, *pulDataLen));
    if (stFirst.bInBody && stFirst.bHasLength && stFirst.ullLength > ulBufSize) break;
    if (uLeft == 0) return uChunk;
    if (*pulDataLen == uBefore) break;
  }
  char acSize[32];
  sizeText(acSize, sizeof(acSize), ulBufSize);
  stFraming.pcWhy = "its first part does not end within the picture buffer of";
  fault(stFraming, EFramingFault::STREAM_TOO_LONG, "", 0, acSize, strlen(acSize));
  return 0;
}

void noteTooLong(tagAnswerFraming& stFraming, uint32_t ulBufSize) {
  char acSize[32];
  sizeText(acSize, sizeof(acSize), ulBufSize);
  fault(stFraming, stFraming.bHasLength ? EFramingFault::TOO_LONG : EFramingFault::ENDLESS,
        acSize, strlen(acSize));
}

CURLcode judgeStreamEnd(tagAnswerFraming& stFraming, CURLcode enCode, bool bBoundHit,
                        bool bSilence) {
  if (enCode == CURLE_OUT_OF_MEMORY && !stFraming.bHeaderEnded &&
      stFraming.enFault == EFramingFault::NONE) {
    fault(stFraming, EFramingFault::HEADER_TOO_LONG, "", 0);
    return enCode;
  }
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
