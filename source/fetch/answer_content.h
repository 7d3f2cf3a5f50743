// What a well-framed answer holds, judged once its transfer is done: an
// answer whose end is sure may still be no picture. A 2xx answer without
// a body (a 204, or a 200 with an empty body) gives the host nothing to
// show; a camera's login page or text error page, served with status 200,
// is no picture either. Such refusals say nothing against the connection:
// the answer ended where its framing said, and the connection may carry
// the next request. (Faults of the framing itself are answer_framing.h's.)
//
// A page is text by its type: text/*, application/json, application/xml,
// and types ending in +json or +xml. A text answer whose first bytes are a
// picture's signature (picture_format.h) is still a picture, served under
// a wrong type, as a picture under application/octet-stream or no type
// is.
#ifndef ZQ_SOURCE_ANSWER_CONTENT_H_
#define ZQ_SOURCE_ANSWER_CONTENT_H_

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

// Why a well-framed answer is no picture.
enum class EContentRefusal {
  NONE,
  EMPTY,      // a 2xx answer without a body
  TEXT_PAGE,  // a text page, not a picture
};

// The media type of an answer's Content-Type, parameters dropped, at most
// this many characters (more is cut).
constexpr size_t ANSWER_TYPE_CHARS = 63;

// What the judgement found; part of the transfer's framing record.
struct tagAnswerContent {
  EContentRefusal enRefusal;
  long lStatus;
  char acType[ANSWER_TYPE_CHARS + 1];  // the media type, as sent (outside text)
  // acType names what the body is (neither empty nor
  // application/octet-stream): judged once, where acType is noted, since
  // the write callback asks for each chunk.
  bool bTypeNamesBody;
  char acWords[96];                    // a text page's first words (outside text)
};

// Keeps the media type of a Content-Type value in acType ("" for none).
void noteAnswerType(tagAnswerContent& stContent, const char* pcValue, size_t uValue);

// Whether acType is one of the types that say nothing of the body:
// application/octet-stream, or none at all.
inline bool answerTypeIsOpaque(const tagAnswerContent& stContent) {
  return !stContent.bTypeNamesBody;
}

// Judges the ulBytes of a 2xx answer with status lStatus: true for a
// picture; false with the refusal noted.
bool answerIsPicture(tagAnswerContent& stContent, long lStatus, const char* pcBody,
                     uint32_t ulBytes);

// The libcurl code a refusal's transfer-failure line gives: the code
// libcurl has for the same kind of answer. CURLE_GOT_NOTHING for an empty
// answer (nothing came where something was due), CURLE_HTTP_RETURNED_ERROR
// for a text page (an error page under a status of success).
CURLcode contentRefusalCode(EContentRefusal enRefusal);

// The one line that names the refusal.
void logContentRefusal(const tagAnswerContent& stContent, uint32_t ulPortID);

#endif  // ZQ_SOURCE_ANSWER_CONTENT_H_
