/*
 * Judges from media type, size and first bytes whether a finished HTTP answer is a picture, and
 * words the refusal if not. The caller's tagAnswerContent carries all state: noteAnswerType fills
 * in the type while headers arrive, answerIsPicture judges the body later, and the code and log
 * functions read the result. The record must start zeroed, since an accepted answer leaves
 * enRefusal untouched.
 */
#include "answer_content.h"

#include <string.h>
#include <strings.h>

#include "picture_format.h"
#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"
#include "zq_source_filter.h"

namespace {

constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";
// A page's first bytes read for its words: a login page's title comes
// within them.
constexpr size_t PAGE_BYTES_READ = 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The length test comes first, so the pointer cannot fall before the start of a short text.
bool endsWith(const char* pcText, size_t uText, const char* pcEnd) {
  const size_t uEnd = strlen(pcEnd);
  return uText >= uEnd && strncasecmp(pcText + uText - uEnd, pcEnd, uEnd) == 0;
}

// The suffix tests also make image/svg+xml text; an empty type is not.
bool isTextType(const char* pcType) {
  const size_t uType = strlen(pcType);
  return strncasecmp(pcType, "text/", 5) == 0 || strcasecmp(pcType, "application/json") == 0 ||
         strcasecmp(pcType, "application/xml") == 0 || endsWith(pcType, uType, "+json") ||
         endsWith(pcType, uType, "+xml");
}

// The page's first words: its text with markup (<...>) dropped and each
// run of blanks and line ends made one space.
void firstWords(char* pcTo, size_t uSize, const char* pcBody, size_t uBody) {
  size_t uOut = 0;
  bool bInTag = false;
  // A space is only owed here and written before the next character, so none leads or trails:
  // "<h1>Log in</h1> <p>Now" gives "Log in Now".
  bool bSpace = false;
  const size_t uRead = uBody < PAGE_BYTES_READ ? uBody : PAGE_BYTES_READ;
  for (size_t u = 0; u < uRead && uOut + 1 < uSize; ++u) {
    const char c = pcBody[u];
    if (bInTag) {
      bInTag = c != '>';
      // A tag's end counts as a blank, so "a<br>b" reads "a b".
      if (!bInTag) bSpace = uOut > 0;
      continue;
    }
    if (c == '<') {
      bInTag = true;
      continue;
    }
    if (isBlank(c) || c == '\r' || c == '\n') {
      bSpace = uOut > 0;
      continue;
    }
    // Needs room for the space, the character and the terminator; in the last free place the space
    // is dropped.
    if (bSpace && uOut + 2 < uSize) pcTo[uOut++] = ' ';
    bSpace = false;
    pcTo[uOut++] = c;
  }
  pcTo[uOut] = '\0';
}

}  // namespace

// "text/html; charset=utf-8" is kept as "text/html".
void noteAnswerType(tagAnswerContent& stContent, const char* pcValue, size_t uValue) {
  size_t uType = 0;
  while (uType < uValue && pcValue[uType] != ';' && !isBlank(pcValue[uType])) ++uType;
  if (uType > ANSWER_TYPE_CHARS) uType = ANSWER_TYPE_CHARS;
  memcpy(stContent.acType, pcValue, uType);
  stContent.acType[uType] = '\0';
  stContent.bTypeNamesBody =
      uType > 0 && strcasecmp(stContent.acType, "application/octet-stream") != 0;
}

bool answerIsPicture(tagAnswerContent& stContent, long lStatus, const char* pcBody,
                     uint32_t ulBytes) {
  stContent.lStatus = lStatus;
  if (ulBytes == 0 || pcBody == nullptr) {
    stContent.enRefusal = EContentRefusal::EMPTY;
    return false;
  }
  // The signature is looked up only for text types; another type, or none, passes without a look
  // at the body.
  if (!isTextType(stContent.acType) ||
      pictureFormatOf(pcBody, ulBytes) != EPictureFormat::UNKNOWN) {
    return true;
  }
  stContent.enRefusal = EContentRefusal::TEXT_PAGE;
  firstWords(stContent.acWords, sizeof(stContent.acWords), pcBody, ulBytes);
  return false;
}

CURLcode contentRefusalCode(EContentRefusal enRefusal) {
  switch (enRefusal) {
    case EContentRefusal::NONE: return CURLE_OK;
    case EContentRefusal::EMPTY: return CURLE_GOT_NOTHING;
    case EContentRefusal::TEXT_PAGE: return CURLE_HTTP_RETURNED_ERROR;
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new one is not handled.
  return CURLE_GOT_NOTHING;
}

void logContentRefusal(const tagAnswerContent& stContent, uint32_t ulPortID) {
  const CPortTag oPort(ulPortID);
  switch (stContent.enRefusal) {
    case EContentRefusal::NONE: return;
    case EContentRefusal::EMPTY:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer is empty (HTTP status %ld): "
                  "no picture in it.",
                  FETCH_NAME, oPort.getText(), stContent.lStatus);
      return;
    case EContentRefusal::TEXT_PAGE:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The camera answered a %s page: '%s'",
                  FETCH_NAME, oPort.getText(), COutsideText(stContent.acType).getText(),
                  COutsideText(stContent.acWords).getText());
      return;
  }
}
