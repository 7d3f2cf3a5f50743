#include "http_reference.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace zqfuzz {

namespace {

struct tagField {
  std::string strName;  // lower case
  std::string strValue;  // without surrounding blanks
};

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) {
    if (c == static_cast<unsigned char>(*p)) return true;
  }
  return false;
}

// Visible characters, blanks and bytes above 0x7F: no control character.
bool isFieldChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string lower(std::string str) {
  for (char& c : str) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return str;
}

std::string trimBlanks(const std::string& str) {
  size_t uStart = 0;
  size_t uEnd = str.size();
  while (uStart < uEnd && (str[uStart] == ' ' || str[uStart] == '\t')) ++uStart;
  while (uEnd > uStart && (str[uEnd - 1] == ' ' || str[uEnd - 1] == '\t')) --uEnd;
  return str.substr(uStart, uEnd - uStart);
}

// "name: value", strictly: a token, a colon, then field characters.
bool parseField(const std::string& strLine, tagField* pstField) {
  const size_t uColon = strLine.find(':');
  if (uColon == std::string::npos || uColon == 0) return false;
  for (size_t i = 0; i < uColon; ++i) {
    if (!isTokenChar(static_cast<unsigned char>(strLine[i]))) return false;
  }
  for (size_t i = uColon + 1; i < strLine.size(); ++i) {
    if (!isFieldChar(static_cast<unsigned char>(strLine[i]))) return false;
  }
  pstField->strName = lower(strLine.substr(0, uColon));
  pstField->strValue = trimBlanks(strLine.substr(uColon + 1));
  return true;
}

// "HTTP/1.1 200 OK": version 1.0 or 1.1, three digits, a blank, a reason.
bool parseStatusLine(const std::string& strLine, int* piMinor, int* piStatus) {
  if (strLine.size() < 13 || strLine.compare(0, 7, "HTTP/1.") != 0) return false;
  if (strLine[7] != '0' && strLine[7] != '1') return false;
  if (strLine[8] != ' ' || strLine[12] != ' ') return false;
  int iStatus = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (strLine[i] < '0' || strLine[i] > '9') return false;
    iStatus = iStatus * 10 + (strLine[i] - '0');
  }
  for (size_t i = 13; i < strLine.size(); ++i) {
    if (!isFieldChar(static_cast<unsigned char>(strLine[i]))) return false;
  }
  *piMinor = strLine[7] - '0';
  *piStatus = iStatus;
  return true;
}

// The start of a strict status line, cut anywhere ("HTTP/1.1 20", "HTTP/1.0 404 Not F\r").
bool isJpegOrPng(const std::string& strBody) {
  return strBody.compare(0, 3, "\xFF\xD8\xFF") == 0 || strBody.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0;
}

// The signatures the module knows a picture by, whatever its type says.
bool hasPictureSignature(const std::string& strBody) {
  return isJpegOrPng(strBody) || strBody.compare(0, 6, "GIF87a") == 0 || strBody.compare(0, 6, "GIF89a") == 0 ||
         strBody.compare(0, 2, "BM") == 0 || strBody.compare(0, 4, "II*\0", 4) == 0 ||
         strBody.compare(0, 4, "MM\0*", 4) == 0 ||
         (strBody.compare(0, 4, "RIFF") == 0 && strBody.size() >= 12 && strBody.compare(8, 4, "WEBP") == 0);
}

bool isStatusPrefix(const std::string& strText) {
  for (size_t i = 0; i < strText.size(); ++i) {
    const char c = strText[i];
    if (c == '\r' && i + 1 == strText.size()) return true;
    // v: 0 or 1, d: a digit, r: the reason's characters.
    const char cShape = i < 13 ? "HTTP/1.v ddd "[i] : 'r';
    if (cShape == 'v') {
      if (c != '0' && c != '1') return false;
    } else if (cShape == 'd') {
      if (c < '0' || c > '9') return false;
    } else if (cShape == 'r') {
      if (!isFieldChar(static_cast<unsigned char>(c))) return false;
    } else if (c != cShape) {
      return false;
    }
  }
  return true;
}

// Reads CRLF-ended lines from a position. A bare CR or LF anywhere makes
// the text loose; so does a line that never ends while the bytes that are
// there break no rule -- that is an answer cut short.
class CLines {
 public:
  enum EnResult { kLine, kCut, kLoose };
  CLines(const std::string& strRaw, size_t uPos) : m_strRaw(strRaw), m_uPos(uPos) {}
  EnResult next(std::string* pstrLine) {
    const size_t uEnd = m_strRaw.find("\r\n", m_uPos);
    const size_t uStop = uEnd == std::string::npos ? m_strRaw.size() : uEnd;
    for (size_t i = m_uPos; i < uStop; ++i) {
      // A CR as the very last byte may be the start of a CRLF cut short.
      if (m_strRaw[i] == '\n' || (m_strRaw[i] == '\r' && i + 1 != m_strRaw.size())) return kLoose;
    }
    if (uEnd == std::string::npos) return kCut;
    *pstrLine = m_strRaw.substr(m_uPos, uEnd - m_uPos);
    m_uPos = uEnd + 2;
    return kLine;
  }
  size_t pos() const { return m_uPos; }

 private:
  const std::string& m_strRaw;
  size_t m_uPos;
};

tagReference verdict(EnVerdict enVerdict, const std::string& strWhy, std::string strBody = "") {
  return {enVerdict, std::move(strBody), strWhy};
}

// A complete body: the client takes it, unless a reset may have cost bytes
// the server had not yet sent.
tagReference complete(std::string strBody, EnEnding enEnding, size_t uLimit, const char* pcHow) {
  if (strBody.size() > uLimit) return verdict(EnVerdict::kNone, std::string(pcHow) + ", longer than the limit");
  return verdict(enEnding == EnEnding::kReset ? EnVerdict::kWholeOrNothing : EnVerdict::kPicture,
                 std::string(pcHow) + " body", std::move(strBody));
}

// Chunked framing from uPos: hex sizes without extensions, CRLF after each
// chunk's data, the last chunk, strict trailer fields, the final CRLF.
tagReference readChunked(const std::string& strRaw, size_t uPos, EnEnding enEnding, size_t uLimit) {
  std::string strBody;
  for (;;) {
    CLines oLines(strRaw, uPos);
    std::string strLine;
    const CLines::EnResult enLine = oLines.next(&strLine);
    if (enLine == CLines::kLoose) return verdict(EnVerdict::kUnjudged, "loose chunk size line");
    if (enLine == CLines::kCut) return verdict(EnVerdict::kNone, "cut in a chunk size line");
    if (strLine.empty() || strLine.size() > 8) return verdict(EnVerdict::kUnjudged, "chunk size of 0 or over 8 digits");
    uint64_t ullSize = 0;
    for (char c : strLine) {
      int iDigit;
      if (c >= '0' && c <= '9') {
        iDigit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        iDigit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        iDigit = c - 'A' + 10;
      } else {
        return verdict(EnVerdict::kUnjudged, "chunk size with other than hex digits");
      }
      ullSize = ullSize * 16 + static_cast<uint64_t>(iDigit);
    }
    uPos = oLines.pos();
    if (ullSize == 0) break;
    // A body over the limit is refused as it comes, framed well or not.
    if (strBody.size() + ullSize > uLimit) return verdict(EnVerdict::kNone, "chunks longer than the limit");
    if (strRaw.size() - uPos < ullSize) return verdict(EnVerdict::kNone, "cut in a chunk's data");
    strBody.append(strRaw, uPos, ullSize);
    uPos += ullSize;
    if (strRaw.size() - uPos < 2) {
      const bool bPrefix = strRaw.compare(uPos, std::string::npos, std::string("\r\n", strRaw.size() - uPos)) == 0;
      return verdict(bPrefix ? EnVerdict::kNone : EnVerdict::kUnjudged, "cut after a chunk's data");
    }
    if (strRaw.compare(uPos, 2, "\r\n") != 0) return verdict(EnVerdict::kUnjudged, "no CRLF after a chunk's data");
    uPos += 2;
  }
  CLines oTrailer(strRaw, uPos);
  for (;;) {
    std::string strLine;
    const CLines::EnResult enLine = oTrailer.next(&strLine);
    if (enLine == CLines::kLoose) return verdict(EnVerdict::kUnjudged, "loose trailer line");
    if (enLine == CLines::kCut) return verdict(EnVerdict::kNone, "cut in the trailer");
    if (strLine.empty()) break;
    tagField stField;
    if (!parseField(strLine, &stField)) return verdict(EnVerdict::kUnjudged, "loose trailer field");
  }
  return complete(std::move(strBody), enEnding, uLimit, "chunked");
}

// A length of 1 to 18 digits; false for anything else.
bool readLength(const std::string& strValue, uint64_t* pullLength) {
  if (strValue.empty() || strValue.size() > 18) return false;
  uint64_t ullLength = 0;
  for (char c : strValue) {
    if (c < '0' || c > '9') return false;
    ullLength = ullLength * 10 + static_cast<uint64_t>(c - '0');
  }
  *pullLength = ullLength;
  return true;
}

// "multipart/x-mixed-replace" then the end, a blank or a ';', in any case:
// the module reads such an answer as a stream.
bool isStreamType(const std::string& strValue) {
  static const std::string s_strType = "multipart/x-mixed-replace";
  const std::string strLower = lower(strValue);
  return strLower.compare(0, s_strType.size(), s_strType) == 0 &&
         (strLower.size() == s_strType.size() || strLower[s_strType.size()] == ';' ||
          strLower[s_strType.size()] == ' ' || strLower[s_strType.size()] == '\t');
}

// The boundary of a stream's type, strictly: "; name=value" parameters of
// tokens (the boundary's may be quoted), one boundary. False for anything
// looser; *pstrBoundary is "" when there is none.
bool streamBoundary(const std::string& strValue, std::string* pstrBoundary) {
  pstrBoundary->clear();
  int iBoundaries = 0;
  size_t uAt = strValue.find(';');
  if (uAt == std::string::npos) return trimBlanks(strValue).size() == 25;
  if (trimBlanks(strValue.substr(0, uAt)).size() != 25) return false;
  while (uAt != std::string::npos) {
    const size_t uNext = strValue.find(';', uAt + 1);
    const std::string strParam = trimBlanks(strValue.substr(uAt + 1, uNext == std::string::npos ? std::string::npos : uNext - uAt - 1));
    const size_t uEq = strParam.find('=');
    if (uEq == std::string::npos || uEq == 0) return false;
    for (size_t i = 0; i < uEq; ++i) {
      if (!isTokenChar(static_cast<unsigned char>(strParam[i]))) return false;
    }
    std::string strParamValue = strParam.substr(uEq + 1);
    if (strParamValue.size() >= 2 && strParamValue.front() == '"' && strParamValue.back() == '"') {
      strParamValue = strParamValue.substr(1, strParamValue.size() - 2);
    }
    for (char c : strParamValue) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    }
    if (lower(strParam.substr(0, uEq)) == "boundary") {
      ++iBoundaries;
      *pstrBoundary = strParamValue;
    }
    uAt = uNext;
  }
  return iBoundaries <= 1;
}

// A multipart/x-mixed-replace answer, whose body starts at uBody and has
// uAvailable bytes: its first part is the picture once it is complete (its
// own Content-Length, else the CRLF before the next delimiter), within
// uLimit bytes of the body; the framing that follows does not matter.
tagReference readStream(const std::string& strRaw, size_t uBody, size_t uAvailable,
                        const std::string& strType, EnEnding enEnding, size_t uLimit) {
  std::string strBoundary;
  if (!streamBoundary(strType, &strBoundary)) return verdict(EnVerdict::kUnjudged, "loose stream type");
  if (strBoundary.empty()) return verdict(EnVerdict::kNone, "stream without a boundary");
  if (strBoundary.size() > 70) return verdict(EnVerdict::kNone, "stream boundary over 70 characters");
  // A boundary that starts with "--" may be written two ways.
  if (strBoundary.compare(0, 2, "--") == 0) return verdict(EnVerdict::kUnjudged, "stream boundary of dashes");
  const std::string strBody = strRaw.substr(uBody, uAvailable);
  const std::string strDelimiter = "--" + strBoundary;
  const std::string strFirstLine = strDelimiter + "\r\n";
  if (strBody.compare(0, strFirstLine.size(), strFirstLine) != 0) {
    if (strFirstLine.compare(0, strBody.size(), strBody) == 0) return verdict(EnVerdict::kNone, "stream cut before its first part");
    if (strBody.compare(0, strDelimiter.size() + 2, strDelimiter + "--") == 0) return verdict(EnVerdict::kNone, "stream closed at once");
    return verdict(EnVerdict::kUnjudged, "stream not starting with its delimiter line");
  }
  const std::string strWindow = strRaw.substr(0, uBody + uAvailable);
  CLines oLines(strWindow, uBody + strFirstLine.size());
  int iLengths = 0;
  std::string strLength;
  for (;;) {
    std::string strLine;
    const CLines::EnResult enLine = oLines.next(&strLine);
    if (enLine == CLines::kLoose) return verdict(EnVerdict::kUnjudged, "loose part header line");
    if (enLine == CLines::kCut) return verdict(EnVerdict::kNone, "stream cut in its first part's header");
    if (strLine.empty()) break;
    tagField stField;
    if (!parseField(strLine, &stField)) return verdict(EnVerdict::kUnjudged, "loose part header field");
    if (stField.strName == "content-length") {
      ++iLengths;
      strLength = stField.strValue;
    }
  }
  const size_t uPart = oLines.pos();
  const size_t uPartInBody = uPart - uBody;
  // Near the limit, where the part's end and the buffer's meet, nothing is judged.
  constexpr size_t MARGIN = 4;
  if (iLengths > 0) {
    uint64_t ullLength = 0;
    if (iLengths > 1 || !readLength(strLength, &ullLength)) return verdict(EnVerdict::kUnjudged, "loose part length");
    // The part's own header takes no room from its body.
    if (ullLength > uLimit) return verdict(EnVerdict::kNone, "first part past the limit");
    if (uPartInBody + ullLength > uAvailable) return verdict(EnVerdict::kNone, "stream cut in its first part");
    return verdict(enEnding == EnEnding::kReset ? EnVerdict::kWholeOrNothing : EnVerdict::kPicture,
                   "stream's first part by its length", strRaw.substr(uPart, ullLength));
  }
  const size_t uNext = strWindow.find("\n" + strDelimiter, uPart);
  if (uNext == std::string::npos) {
    if (uAvailable + MARGIN + strDelimiter.size() >= uLimit && uAvailable <= uLimit + MARGIN) {
      return verdict(EnVerdict::kUnjudged, "stream near the limit");
    }
    return verdict(EnVerdict::kNone, "stream without a second delimiter");
  }
  if (uNext == uPart || strWindow[uNext - 1] != '\r') return verdict(EnVerdict::kUnjudged, "bare LF before the delimiter");
  // A delimiter line that goes on ("--frameX") is no delimiter; a JPEG or
  // PNG ends only where its own format does too: the module's readings.
  const size_t uAfter = uNext + 1 + strDelimiter.size();
  if (uAfter + 2 > strWindow.size()) return verdict(EnVerdict::kNone, "stream whose delimiter line never ends");
  if (strWindow.compare(uAfter, 2, "\r\n") != 0) return verdict(EnVerdict::kUnjudged, "delimiter line that goes on");
  if (strRaw.compare(uPart, 3, "\xFF\xD8\xFF") == 0 || strRaw.compare(uPart, 8, "\x89PNG\r\n\x1A\n") == 0) {
    return verdict(EnVerdict::kUnjudged, "a stream's picture whose own end decides");
  }
  // The buffer must hold the part's body and the delimiter line.
  const size_t uSeen = uAfter + 2 - uPart;
  if (uSeen + MARGIN > uLimit && uSeen <= uLimit + MARGIN) return verdict(EnVerdict::kUnjudged, "delimiter at the limit");
  if (uSeen > uLimit) return verdict(EnVerdict::kNone, "second delimiter past the limit");
  return verdict(enEnding == EnEnding::kReset ? EnVerdict::kWholeOrNothing : EnVerdict::kPicture,
                 "stream's first part by its delimiter", strRaw.substr(uPart, uNext - 1 - uPart));
}


// The framing's reading: strType receives the answer's Content-Type,
// *pbByClose whether the close of the connection framed the body.
tagReference readFramed(const std::string& strRaw, EnEnding enEnding, size_t uLimit, std::string* pstrType,
                        bool* pbByClose) {
  CLines oLines(strRaw, 0);
  std::string strLine;
  CLines::EnResult enLine = oLines.next(&strLine);
  if (enLine == CLines::kLoose) return verdict(EnVerdict::kUnjudged, "loose status line");
  if (enLine == CLines::kCut) {
    const bool bPrefix = isStatusPrefix(strRaw);
    return verdict(bPrefix ? EnVerdict::kNone : EnVerdict::kUnjudged, "cut in the status line");
  }
  int iMinor = 0;
  int iStatus = 0;
  if (!parseStatusLine(strLine, &iMinor, &iStatus)) return verdict(EnVerdict::kUnjudged, "loose status line");
  if (iStatus < 200) return verdict(EnVerdict::kUnjudged, "interim or unknown status");
  // Only 2xx is a picture, whatever follows the status line.
  if (iStatus >= 300) return verdict(EnVerdict::kNone, "status " + std::to_string(iStatus));

  std::vector<tagField> vecFields;
  for (;;) {
    enLine = oLines.next(&strLine);
    if (enLine == CLines::kLoose) return verdict(EnVerdict::kUnjudged, "loose header line");
    if (enLine == CLines::kCut) return verdict(EnVerdict::kNone, "cut in the header");
    if (strLine.empty()) break;
    tagField stField;
    if (!parseField(strLine, &stField)) return verdict(EnVerdict::kUnjudged, "loose header field");
    vecFields.push_back(std::move(stField));
  }
  const size_t uBody = oLines.pos();

  // The module asks for no range: a part of a picture is none.
  if (iStatus == 206) return verdict(EnVerdict::kNone, "status 206");
  int iTypes = 0;
  bool bStream = false;
  bool bEncoded = false;
  std::string strType;
  for (const tagField& stField : vecFields) {
    if (stField.strName == "content-range") return verdict(EnVerdict::kNone, "Content-Range");
    if (stField.strName == "content-type") {
      ++iTypes;
      strType = stField.strValue;
      *pstrType = iTypes == 1 ? lower(stField.strValue) : "several";
      bStream = bStream || isStreamType(stField.strValue);
    }
    bEncoded = bEncoded || stField.strName == "content-encoding";
  }

  int iLengths = 0;
  int iCodings = 0;
  std::string strLength;
  std::string strCoding;
  for (const tagField& stField : vecFields) {
    if (stField.strName == "content-length") {
      ++iLengths;
      strLength = stField.strValue;
    } else if (stField.strName == "transfer-encoding") {
      ++iCodings;
      strCoding = lower(stField.strValue);
    }
  }
  if (bStream) {
    if (iTypes > 1 || bEncoded || iCodings > 0 || iStatus == 204 || iStatus == 205) {
      return verdict(EnVerdict::kUnjudged, "stream with other framing");
    }
    size_t uAvailable = strRaw.size() - uBody;
    if (iLengths > 0) {
      uint64_t ullLength = 0;
      if (iLengths > 1 || !readLength(strLength, &ullLength)) return verdict(EnVerdict::kUnjudged, "stream of loose length");
      if (ullLength < uAvailable) uAvailable = static_cast<size_t>(ullLength);
    }
    return readStream(strRaw, uBody, uAvailable, strType, enEnding, uLimit);
  }
  // The module asks for no encoding: a body in one it cannot read is no
  // picture (an empty item or "identity" says none).
  for (const tagField& stField : vecFields) {
    if (stField.strName != "content-encoding") continue;
    const std::string strValue = lower(stField.strValue);
    for (size_t uFrom = 0; uFrom <= strValue.size();) {
      const size_t uComma = std::min(strValue.find(',', uFrom), strValue.size());
      const std::string strItem = trimBlanks(strValue.substr(uFrom, uComma - uFrom));
      if (!strItem.empty() && strItem != "identity") return verdict(EnVerdict::kNone, "Content-Encoding not asked for");
      uFrom = uComma + 1;
    }
  }
  // A body whose type says nothing may be a stream by its first line: the
  // module's reading, which nothing else shares.
  const std::string strMedia = trimBlanks(pstrType->substr(0, pstrType->find(';')));
  const size_t uStart = strRaw.find_first_not_of("\r\n", uBody);
  if ((strMedia.empty() || strMedia == "application/octet-stream") && uStart != std::string::npos &&
      strRaw.compare(uStart, 2, "--") == 0) {
    return verdict(EnVerdict::kUnjudged, "may be a stream by its body");
  }
  if (iStatus == 204 || iStatus == 205) {
    if (iStatus == 204 && iLengths == 0 && iCodings == 0) return complete("", enEnding, uLimit, "204");
    return verdict(EnVerdict::kUnjudged, "204 or 205 with framing");
  }
  if (iCodings > 0) {
    if (iCodings == 1 && iLengths == 0 && iMinor == 1 && strCoding == "chunked") {
      return readChunked(strRaw, uBody, enEnding, uLimit);
    }
    return verdict(EnVerdict::kUnjudged, "transfer coding other than one chunked");
  }
  if (iLengths > 0) {
    if (iLengths > 1 || strLength.empty() || strLength.size() > 18) {
      return verdict(EnVerdict::kUnjudged, "several, empty or huge Content-Length");
    }
    uint64_t ullLength = 0;
    for (char c : strLength) {
      if (c < '0' || c > '9') return verdict(EnVerdict::kUnjudged, "Content-Length not digits");
      ullLength = ullLength * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ullLength > uLimit) return verdict(EnVerdict::kNone, "Content-Length over the limit");
    if (strRaw.size() - uBody < ullLength) return verdict(EnVerdict::kNone, "cut before Content-Length bytes");
    return complete(strRaw.substr(uBody, ullLength), enEnding, uLimit, "Content-Length");
  }
  // Neither: the body ends where the server closes. A reset or a connection
  // left open never says that it ended, but a JPEG's or PNG's own end may.
  *pbByClose = true;
  if (enEnding == EnEnding::kReset && isJpegOrPng(strRaw.substr(uBody, 8))) {
    return verdict(EnVerdict::kWholeOrNothing, "close-delimited, reset, a picture's own end", strRaw.substr(uBody));
  }
  if (enEnding != EnEnding::kClose) return verdict(EnVerdict::kNone, "close-delimited, never closed");
  return complete(strRaw.substr(uBody), enEnding, uLimit, "close-delimited");
}

}  // namespace

// The module's readings of what a framed body holds: an empty one is no
// picture, nor is a text page without a picture's signature; a JPEG or PNG
// framed by the close ends where its own format does, whole or nothing; a
// body whose type says nothing may be a stream by its first line.
tagReference readAnswer(const std::string& strRaw, EnEnding enEnding, size_t uLimit) {
  std::string strType;
  bool bByClose = false;
  tagReference stRef = readFramed(strRaw, enEnding, uLimit, &strType, &bByClose);
  if (stRef.enVerdict != EnVerdict::kPicture && stRef.enVerdict != EnVerdict::kWholeOrNothing) return stRef;
  const std::string& strBody = stRef.strBody;
  if (strBody.empty()) return verdict(EnVerdict::kNone, stRef.strWhy + ", empty");
  const std::string strMedia = trimBlanks(strType.substr(0, strType.find(';')));
  const auto endsWith = [&strMedia](const std::string& strEnd) {
    return strMedia.size() >= strEnd.size() && strMedia.compare(strMedia.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
  };
  const bool bText = strMedia.compare(0, 5, "text/") == 0 || strMedia == "application/json" ||
                     strMedia == "application/xml" || endsWith("+json") || endsWith("+xml");
  if (strType == "several" || (bText && strMedia.find_first_of(" \t") != std::string::npos)) {
    return verdict(EnVerdict::kUnjudged, stRef.strWhy + ", a type read two ways");
  }
  if (bText && !hasPictureSignature(strBody)) return verdict(EnVerdict::kNone, stRef.strWhy + ", a text page");
  if (bByClose && isJpegOrPng(strBody)) stRef.enVerdict = EnVerdict::kWholeOrNothing;
  return stRef;
}

}  // namespace zqfuzz
