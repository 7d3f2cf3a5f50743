/*
 * Finds the first part of a multipart stream in a body that arrives in pieces, without reading any
 * of it from the start again. A stream is made active by startFirstPart, from the Content-Type, or
 * by readStreamOpening, from the body's own first bytes. After that readFirstPart is called with
 * the growing buffer and takes preamble, part header and part body in that order. tagFirstPart
 * carries the state between calls as offsets into the buffer, so stored bytes must keep their
 * place; dropPartHead is the one step that moves them, and it shifts the offsets the search goes
 * on from.
 */
#include "multipart_answer.h"

#include <string.h>
#include <strings.h>

#include "picture_format.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Final for this stream: readFirstPart returns at once when the progress is no longer MORE. Only
// the pointer pcWhy is kept, so it has to be a text that outlives stFirst, as the literals passed
// here do.
EPartProgress unframable(tagFirstPart& stFirst, const char* pcWhy) {
  stFirst.enProgress = EPartProgress::UNFRAMABLE;
  stFirst.pcWhy = pcWhy;
  return stFirst.enProgress;
}

// The next complete line of the preamble or the part's header, from
// uLineStart to its '\n' at *puEnd. Each byte is searched for the line's
// end once, however small the pieces the body comes in.
bool nextLine(tagFirstPart& stFirst, const char* pcBody, size_t uStored, size_t* puBegin,
              size_t* puEnd) {
  const size_t uFrom = stFirst.uScanned > stFirst.uLineStart ? stFirst.uScanned : stFirst.uLineStart;
  const void* pEnd = uStored > uFrom ? memchr(pcBody + uFrom, '\n', uStored - uFrom) : nullptr;
  if (pEnd == nullptr) {
    stFirst.uScanned = uStored;
    return false;
  }
  *puBegin = stFirst.uLineStart;
  *puEnd = static_cast<size_t>(static_cast<const char*>(pEnd) - pcBody);
  stFirst.uLineStart = *puEnd + 1;
  stFirst.uScanned = stFirst.uLineStart;
  return true;
}

bool startsWith(const char* pcLine, size_t uLine, const char* pcText, size_t uText) {
  return uLine >= uText && memcmp(pcLine, pcText, uText) == 0;
}

// What follows a delimiter's text up to the line's end (RFC 2046 5.1.1:
// "--" for the close delimiter, then blanks): 1 a delimiter, 2 a close
// delimiter, 0 none (the text goes on, "--frameX").
int delimiterKind(const char* pcRest, size_t uRest) {
  // An empty rest or "\r" gives 1, "--\r" gives 2, "X\r" gives 0.
  int iKind = 1;
  if (startsWith(pcRest, uRest, "--", 2)) {
    iKind = 2;
    pcRest += 2;
    uRest -= 2;
  }
  for (size_t u = 0; u < uRest; ++u) {
    if (!isBlank(pcRest[u]) && pcRest[u] != '\r') return 0;
  }
  return iKind;
}

// Before the first delimiter: finds it, in either of the forms cameras
// write, and takes that form for the rest of the stream.
EPartProgress readPreamble(tagFirstPart& stFirst, const char* pcBody, size_t uStored) {
  char acDashed[MULTIPART_MAX_BOUNDARY + 3] = "--";
  memcpy(acDashed + 2, stFirst.acBoundary, stFirst.uBoundary);
  const size_t uDashed = stFirst.uBoundary + 2;
  // With boundary=--myboundary the dashed form is "----myboundary", which a line "--myboundary"
  // does not match; only the bare form finds it.
  const bool bBareToo = stFirst.uBoundary > 2 && memcmp(stFirst.acBoundary, "--", 2) == 0;
  size_t uBegin = 0;
  size_t uEnd = 0;
  while (nextLine(stFirst, pcBody, uStored, &uBegin, &uEnd)) {
    const char* pcLine = pcBody + uBegin;
    const size_t uLine = uEnd - uBegin;
    const char* pcForm = nullptr;
    size_t uForm = 0;
    // The dashed form goes first because a boundary made of dashes fits both: with boundary "---"
    // the line "-----" is a plain delimiter in the dashed form, while the bare form would leave
    // "--" over and take it for a close.
    if (startsWith(pcLine, uLine, acDashed, uDashed)) {
      pcForm = acDashed;
      uForm = uDashed;
    } else if (bBareToo && startsWith(pcLine, uLine, stFirst.acBoundary, stFirst.uBoundary)) {
      pcForm = stFirst.acBoundary;
      uForm = stFirst.uBoundary;
    } else {
      continue;
    }
    const int iKind = delimiterKind(pcLine + uForm, uLine - uForm);
    if (iKind == 0) continue;  // preamble text that begins like one
    if (iKind == 2) return unframable(stFirst, "it closed before its first part");
    memcpy(stFirst.acDelimiter, pcForm, uForm);
    stFirst.uDelimiter = uForm;
    // nextLine has already moved uLineStart past the delimiter line, so the header is read from
    // the right place, in this same call if its bytes are there.
    stFirst.bInHeader = true;
    return EPartProgress::MORE;
  }
  return EPartProgress::MORE;
}

// The part's header lines, up to the blank line that ends them.
EPartProgress readPartHeader(tagFirstPart& stFirst, const char* pcBody, size_t uStored) {
  static const char s_acName[] = "Content-Length:";
  const size_t uName = sizeof(s_acName) - 1;
  size_t uBegin = 0;
  size_t uEnd = 0;
  while (nextLine(stFirst, pcBody, uStored, &uBegin, &uEnd)) {
    size_t uLast = uEnd;
    while (uLast > uBegin && (pcBody[uLast - 1] == '\r' || isBlank(pcBody[uLast - 1]))) --uLast;
    // A line of nothing but blanks and a CR ends the header too, since both were trimmed off.
    if (uLast == uBegin) {
      stFirst.bInHeader = false;
      stFirst.bInBody = true;
      stFirst.uBodyBegin = uEnd + 1;
      return EPartProgress::MORE;
    }
    if (uLast - uBegin <= uName || strncasecmp(pcBody + uBegin, s_acName, uName) != 0) continue;
    size_t uValue = uBegin + uName;
    while (uValue < uLast && isBlank(pcBody[uValue])) ++uValue;
    uint64_t ullLength = 0;
    if (!readContentLength(pcBody + uValue, uLast - uValue, &ullLength)) {
      return unframable(stFirst, "its first part's Content-Length cannot be read");
    }
    // The same length given twice is accepted; two different ones leave no way to tell where the
    // part ends.
    if (stFirst.bHasLength && ullLength != stFirst.ullLength) {
      return unframable(stFirst, "its first part has two different lengths");
    }
    stFirst.bHasLength = true;
    stFirst.ullLength = ullLength;
  }
  return EPartProgress::MORE;
}

EPartProgress readPartBody(tagFirstPart& stFirst, const char* pcBody, size_t uStored) {
  if (stFirst.bHasLength) {
    // Compared by subtraction, because uBodyBegin plus a length near 2^63 could wrap where size_t
    // is narrow. With uBodyBegin 60 and length 100, 159 stored bytes give MORE and 160 complete
    // the part, without waiting for the delimiter after it.
    if (stFirst.ullLength > uStored - stFirst.uBodyBegin) return EPartProgress::MORE;
    stFirst.uBodyEnd = stFirst.uBodyBegin + static_cast<size_t>(stFirst.ullLength);
    stFirst.enProgress = EPartProgress::COMPLETE;
    return stFirst.enProgress;
  }
  // The part ends where "\n" + delimiter starts; a CR before it belongs to
  // the delimiter too.
  char acLine[MULTIPART_MAX_BOUNDARY + 4] = "\n";
  memcpy(acLine + 1, stFirst.acDelimiter, stFirst.uDelimiter);
  const size_t uLine = stFirst.uDelimiter + 1;
  size_t uFrom = stFirst.uScanned > stFirst.uBodyBegin ? stFirst.uScanned : stFirst.uBodyBegin;
  for (;;) {
    const void* pAt =
        uStored > uFrom ? memmem(pcBody + uFrom, uStored - uFrom, acLine, uLine) : nullptr;
    // For "--frame" uLine is 8: with 100 bytes stored and no match, uScanned becomes 93, so the
    // last 7 bytes, which may be the start of a delimiter, are looked at again.
    if (pAt == nullptr) {
      // A delimiter cut by the chunk's end is searched again with the rest.
      stFirst.uScanned = uStored - uFrom > uLine ? uStored - uLine + 1 : uFrom;
      return EPartProgress::MORE;
    }
    const size_t uAt = static_cast<size_t>(static_cast<const char*>(pAt) - pcBody);
    // The delimiter line's end tells it from text that begins like it.
    const char* pcRest = pcBody + uAt + uLine;
    const void* pLineEnd = memchr(pcRest, '\n', uStored - uAt - uLine);
    if (pLineEnd == nullptr) {
      stFirst.uScanned = uAt;  // read again once the line is complete
      return EPartProgress::MORE;
    }
    size_t uEnd = uAt;
    // The bound keeps an empty body from giving up a CR that belongs to the header's blank line.
    if (uEnd > stFirst.uBodyBegin && pcBody[uEnd - 1] == '\r') --uEnd;
    const size_t uRest = static_cast<size_t>(static_cast<const char*>(pLineEnd) - pcRest);
    // A close delimiter ends the part as well. Formats that pictureEndOf cannot check pass; only a
    // JPEG or PNG found CUT sends the search on past this match.
    if (delimiterKind(pcRest, uRest) != 0 &&
        pictureEndOf(pcBody + stFirst.uBodyBegin, uEnd - stFirst.uBodyBegin) != EPictureEnd::CUT) {
      stFirst.uBodyEnd = uEnd;
      stFirst.enProgress = EPartProgress::COMPLETE;
      return stFirst.enProgress;
    }
    uFrom = uAt + 1;
  }
}

// The value of parameter pcName in a Content-Type's parameters, without
// quotes; null when it is not there.
const char* parameter(const char* pcParams, const char* pcEnd, const char* pcName,
                      size_t* puValue) {
  const size_t uName = strlen(pcName);
  for (const char* pc = pcParams; pc < pcEnd;) {
    while (pc < pcEnd && (isBlank(*pc) || *pc == ';')) ++pc;
    const char* pcItemEnd = pc;
    bool bQuoted = false;
    // A ';' inside quotes does not end the item: boundary="a;b" gives the value a;b.
    while (pcItemEnd < pcEnd && (bQuoted || *pcItemEnd != ';')) {
      if (*pcItemEnd == '"') bQuoted = !bQuoted;
      ++pcItemEnd;
    }
    const char* pcEq = static_cast<const char*>(memchr(pc, '=', static_cast<size_t>(pcItemEnd - pc)));
    if (pcEq != nullptr) {
      const char* pcNameEnd = pcEq;
      while (pcNameEnd > pc && isBlank(pcNameEnd[-1])) --pcNameEnd;
      if (static_cast<size_t>(pcNameEnd - pc) == uName && strncasecmp(pc, pcName, uName) == 0) {
        const char* pcValue = pcEq + 1;
        const char* pcValueEnd = pcItemEnd;
        while (pcValue < pcValueEnd && isBlank(*pcValue)) ++pcValue;
        while (pcValueEnd > pcValue && isBlank(pcValueEnd[-1])) --pcValueEnd;
        // At least two characters are needed, or a lone quote would count as both the opening and
        // the closing one.
        if (pcValueEnd - pcValue >= 2 && *pcValue == '"' && pcValueEnd[-1] == '"') {
          ++pcValue;
          --pcValueEnd;
        }
        *puValue = static_cast<size_t>(pcValueEnd - pcValue);
        // Points into the caller's text and is not NUL-terminated; *puValue is its length.
        return pcValue;
      }
    }
    pc = pcItemEnd;
  }
  return nullptr;
}

}  // namespace

bool readContentLength(const char* pcItem, size_t uLength, uint64_t* pullValue) {
  // 19 digits stay below 10^19 and so cannot wrap a uint64_t; the check after the loop then
  // refuses those above 2^63 - 1. The value must come trimmed, as a blank or a sign is refused.
  if (uLength == 0 || uLength > 19) return false;
  uint64_t ullValue = 0;
  for (size_t u = 0; u < uLength; ++u) {
    if (pcItem[u] < '0' || pcItem[u] > '9') return false;
    ullValue = ullValue * 10 + static_cast<uint64_t>(pcItem[u] - '0');
  }
  if (ullValue > static_cast<uint64_t>(INT64_MAX)) return false;
  *pullValue = ullValue;
  return true;
}

bool startFirstPart(tagFirstPart& stFirst, const char* pcValue, size_t uValue) {
  static const char s_acType[] = "multipart/x-mixed-replace";
  const size_t uType = sizeof(s_acType) - 1;
  const char* const pcEnd = pcValue + uValue;
  const char* pcTypeEnd = pcValue;
  while (pcTypeEnd < pcEnd && *pcTypeEnd != ';' && !isBlank(*pcTypeEnd)) ++pcTypeEnd;
  if (static_cast<size_t>(pcTypeEnd - pcValue) != uType ||
      strncasecmp(pcValue, s_acType, uType) != 0) {
    return false;
  }
  // Reset only once the type matches, so a false return leaves stFirst untouched. From here the
  // result is true even without a usable boundary, and readFirstPart then reports UNFRAMABLE.
  stFirst = tagFirstPart{};
  stFirst.bActive = true;
  size_t uBoundary = 0;
  const char* pcBoundary = parameter(pcTypeEnd, pcEnd, "boundary", &uBoundary);
  if (pcBoundary == nullptr || uBoundary == 0) {
    unframable(stFirst, "it names no boundary");
  } else if (uBoundary > MULTIPART_MAX_BOUNDARY) {
    unframable(stFirst, "its boundary is longer than 70 characters");
  } else {
    memcpy(stFirst.acBoundary, pcBoundary, uBoundary);
    stFirst.acBoundary[uBoundary] = '\0';
    stFirst.uBoundary = uBoundary;
  }
  return true;
}

EStreamOpening readStreamOpening(tagFirstPart& stFirst, const char* pcOpening, size_t uOpening) {
  size_t uAt = 0;
  while (uAt < uOpening && (pcOpening[uAt] == '\r' || pcOpening[uAt] == '\n')) ++uAt;
  // Once the opening is full, bytes that still do not tell count as no stream, so the wait is
  // bounded.
  const auto more = [uOpening]() {
    return uOpening < STREAM_OPENING_BYTES ? EStreamOpening::MORE : EStreamOpening::NO_STREAM;
  };
  // The delimiter line.
  const char* pcLine = pcOpening + uAt;
  const void* pEnd = memchr(pcLine, '\n', uOpening - uAt);
  if (!startsWith(pcLine, uOpening - uAt, "--", 2)) {
    // Nothing yet, or a lone "-", may still become a delimiter.
    const bool bMayBe = uAt == uOpening || (uOpening - uAt == 1 && pcLine[0] == '-');
    return bMayBe ? more() : EStreamOpening::NO_STREAM;
  }
  if (pEnd == nullptr) return more();
  size_t uBoundaryEnd = static_cast<size_t>(static_cast<const char*>(pEnd) - pcLine);
  // Stopping at 2 keeps the dashes, so the subtraction below cannot wrap. "--frame\r\n" has its
  // '\n' at 8, is trimmed to 7 and leaves a boundary of 5.
  while (uBoundaryEnd > 2 && (pcLine[uBoundaryEnd - 1] == '\r' || isBlank(pcLine[uBoundaryEnd - 1]))) {
    --uBoundaryEnd;
  }
  const size_t uBoundary = uBoundaryEnd - 2;
  if (uBoundary == 0 || uBoundary > MULTIPART_MAX_BOUNDARY) return EStreamOpening::NO_STREAM;
  for (size_t u = 2; u < uBoundaryEnd; ++u) {
    const unsigned char uc = static_cast<unsigned char>(pcLine[u]);
    if (uc <= 0x20 || uc >= 0x7F) return EStreamOpening::NO_STREAM;
  }
  // A part header line: a name, then ':'.
  const char* pcHeader = static_cast<const char*>(pEnd) + 1;
  const size_t uHeader = static_cast<size_t>(pcOpening + uOpening - pcHeader);
  size_t uName = 0;
  // A blank, a CR or a LF before the ':' refuses the opening, so a delimiter followed directly by
  // a blank line is no stream here.
  while (uName < uHeader && pcHeader[uName] != ':') {
    const unsigned char uc = static_cast<unsigned char>(pcHeader[uName]);
    if (uc <= 0x20 || uc >= 0x7F) return EStreamOpening::NO_STREAM;
    ++uName;
  }
  if (uName == uHeader) return more();
  if (uName == 0) return EStreamOpening::NO_STREAM;
  // The offsets start at zero: readFirstPart reads the same delimiter line again from the body's
  // start.
  stFirst = tagFirstPart{};
  stFirst.bActive = true;
  memcpy(stFirst.acBoundary, pcLine + 2, uBoundary);
  stFirst.acBoundary[uBoundary] = '\0';
  stFirst.uBoundary = uBoundary;
  return EStreamOpening::STREAM;
}

size_t dropPartHead(tagFirstPart& stFirst, char* pcBody, size_t uStored) {
  // After a move uBodyBegin is 0, so a further call moves nothing.
  if (!stFirst.bInBody || stFirst.uBodyBegin == 0 || stFirst.uBodyBegin > uStored) return uStored;
  const size_t uHead = stFirst.uBodyBegin;
  memmove(pcBody, pcBody + uHead, uStored - uHead);
  stFirst.uBodyBegin = 0;
  // With uBodyBegin 60, uScanned 93 and 100 bytes stored, 40 bytes remain and the search goes on
  // at 33. uBodyEnd is not shifted, so an end already found would still count from the old start.
  stFirst.uScanned = stFirst.uScanned > uHead ? stFirst.uScanned - uHead : 0;
  stFirst.uLineStart = 0;
  return uStored - uHead;
}

EPartProgress readFirstPart(tagFirstPart& stFirst, const char* pcBody, size_t uStored) {
  if (!stFirst.bActive || stFirst.enProgress != EPartProgress::MORE || pcBody == nullptr) {
    return stFirst.enProgress;
  }
  if (!stFirst.bInHeader && !stFirst.bInBody) {
    // MORE alone does not say whether the stage is finished; the flag does. When it is set,
    // control falls through, so one call can complete a part that is already all there.
    if (readPreamble(stFirst, pcBody, uStored) != EPartProgress::MORE || !stFirst.bInHeader) {
      return stFirst.enProgress;
    }
  }
  if (stFirst.bInHeader) {
    if (readPartHeader(stFirst, pcBody, uStored) != EPartProgress::MORE || !stFirst.bInBody) {
      return stFirst.enProgress;
    }
  }
  return readPartBody(stFirst, pcBody, uStored);
}
