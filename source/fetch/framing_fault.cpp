// The code and the line of each framing fault (answer_framing.h).
#include "answer_framing.h"

#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"
#include "zq_source_filter.h"

namespace {

// Turns the fault recorded in a tagAnswerFraming into a libcurl result code and into an error
// line, through two separate switches over EFramingFault. CHttpConnectionSvr::judgeTransfer takes
// the code for a failed transfer with a recorded fault and logs it in place of the code the
// transfer ended with. Both functions only read, so the fault and its texts must be recorded
// before. A new fault needs a case in both: without one its code becomes CURLE_WEIRD_SERVER_REPLY
// and no line is written.
constexpr const char* FETCH_NAME = "CHttpConnectionSvr::getPicture";

}  // namespace

// Several faults share a code, so the code alone does not tell which fault it was; the line of
// logFramingFault does. For example, STREAM_CUT and CUT_PICTURE both give CURLE_PARTIAL_FILE.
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
    case EFramingFault::CUT_PICTURE: return CURLE_PARTIAL_FILE;
    case EFramingFault::ENDLESS: return CURLE_WRITE_ERROR;
    // Not a sign that the process ran short of memory: the line for this fault speaks of an
    // overlong header line.
    case EFramingFault::HEADER_TOO_LONG: return CURLE_OUT_OF_MEMORY;
  }
  // Reached only by a value without a case above. With no default label, compilers can warn when
  // an enumerator is left out.
  return CURLE_WEIRD_SERVER_REPLY;
}

// What acFirst and acSecond hold depends on enFault, so each case reads only the texts of its own
// fault. They are printed with %s and must be terminated.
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
      // Without a stated length the connection's close is the only end mark, and a close without
      // close_notify looks the same whether the answer was whole or cut.
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer, whose end was the connection's, "
                  "ended without TLS close_notify: it may be cut short.",
                  FETCH_NAME, oPort.getText());
      return;
    case EFramingFault::PARTIAL_CONTENT:
      // Status 206 lies within the 200 to 299 that judgeTransfer accepts, so only this fault keeps
      // a partial answer from passing as a picture.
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
      // Here acFirst is a size that completes the sentence, not a header value quoted from the
      // camera.
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer is longer than %s, the picture "
                  "buffer.",
                  FETCH_NAME, oPort.getText(), stFraming.acFirst);
      return;
    case EFramingFault::CUT_PICTURE:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer's framing cannot vouch for its "
                  "end, and its %s does not end as one does: cut short, or written without "
                  "its end by the camera.",
                  FETCH_NAME, oPort.getText(), stFraming.acFirst);
      return;
    case EFramingFault::ENDLESS:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The answer went on past %s without an end.",
                  FETCH_NAME, oPort.getText(), stFraming.acFirst);
      return;
    case EFramingFault::HEADER_TOO_LONG:
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The header block did not end; a header "
                  "line over 100 KiB?",
                  FETCH_NAME, oPort.getText());
      return;
    case EFramingFault::STREAM:
    case EFramingFault::STREAM_TOO_LONG:
    case EFramingFault::STREAM_CUT:
    case EFramingFault::STREAM_TIMED_OUT:
      // A null pcWhy must become "", as %s may not be given null. The space appears only with a
      // non-empty acSecond: "W" and "S" read "and W S.", "W" alone reads "and W.".
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s failed to get one picture! The URL is a stream "
                  "(multipart/x-mixed-replace), and %s%s%s.",
                  FETCH_NAME, oPort.getText(), stFraming.pcWhy != nullptr ? stFraming.pcWhy : "",
                  stFraming.acSecond[0] != '\0' ? " " : "", stFraming.acSecond);
      return;
  }
}
