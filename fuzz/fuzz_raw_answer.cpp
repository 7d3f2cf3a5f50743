// libFuzzer entry: the input is what a camera answers to the module's GET,
// byte for byte, and how the camera ends the connection after it.
//
// Input: byte 0 the ending (mostly close or reset; one in 32 keeps the
// connection open and answers later requests on it, one in 32 stalls),
// byte 1 an optional run of filler bytes appended to the answer (so that
// bodies near the 2 MiB limit cost a few input bytes; 0xE0 to 0xE7 first
// name a URL whose credentials hold a control byte, which must send no
// request), byte 2 the length of the pushed picture cut around the fetch;
// the rest is the answer.
//
// One round: a picture A is pushed and its first packet read; B is pushed;
// the URL is named, the rest of A read, then the fetch; a second URL of the
// same server (a small fixed answer) is named and everything read to the
// end. The checks:
// - the fetched picture is exactly what the reference reading of the bytes
//   says (for an MJPEG stream its first part), or nothing where it says
//   nothing (with the failed fetch line);
//   for answers it does not judge, a picture is at least a run of the
//   answer's bytes (or, for chunked framing, no longer than the answer);
// - A, the second URL's picture and B come out whole, in order, with
//   their sequence numbers: a bad answer leaves the queue and the next
//   fetch alone (no bytes of it in the next picture; only a server that
//   stalls on the kept connection after a complete answer may make the
//   next fetch time out);
// - the fetch returns within the transfer bound (with slack for a busy
//   machine) and the filter gives back every block.
// A picture that was due but did not come because the transfer timed out
// may be a busy machine: such an input runs once more before it fails.
//
// Built with ZQ_FUZZ_RAW_TLS=1 (fuzz_raw_answer_tls), the server speaks
// HTTPS with a certificate of the tests' authority, which the module
// trusts through the libcurl probe, and the same bytes arrive inside TLS
// records. A close then sends close_notify; a reset with bit 1 of byte 0
// set is a TCP close without it. The reference reading is the same: an end
// the server does not announce never ends a close-delimited body.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "fetch/http_connection_svr.h"
#include "http_reference.h"
#include "packet_assembler.h"
#include "raw_answer_server.h"
#include "zq_image_packet_head.h"
#include "zq_platform_control.h"
#include "zq_source_filter.h"
#ifndef ZQ_FUZZ_RAW_TLS
#define ZQ_FUZZ_RAW_TLS 0
#endif
#if ZQ_FUZZ_RAW_TLS
#include "curl_probe.h"
#endif

namespace {

using zqfuzz::EnEnding;
using zqfuzz::EnVerdict;
using zqfuzz::fail;

constexpr uint32_t RAW_PORT = 5;
// Far more than the longest legitimate fetch here takes, far less than a hang.
constexpr uint32_t BOUND_SLACK_MS = 5000;
const uint32_t FILLER_LENGTHS[] = {1000, 65536, 300000, PICTURE_BUF_SIZE - 4, PICTURE_BUF_SIZE - 1,
                                   PICTURE_BUF_SIZE, PICTURE_BUF_SIZE + 1, PICTURE_BUF_SIZE + 4};

// The tests' authority and certificates, made once in a folder of their
// own that goes with the process.
#if ZQ_FUZZ_RAW_TLS
std::string makeCertificates() {
  static const std::string* s_pDir = nullptr;
  if (s_pDir != nullptr) return *s_pDir;
  std::string strTemplate = (std::filesystem::temp_directory_path() / "zq-fuzz-certs-XXXXXX").string();
  if (mkdtemp(&strTemplate[0]) == nullptr) fail("cannot make a folder for the certificates");
  const std::string strCommand =
      "/usr/bin/python3 " ZQ_TEST_SUPPORT_DIR "/make_test_certs.py " + strTemplate + " >/dev/null";
  const int iStatus = system(strCommand.c_str());
  if (iStatus == -1 || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
    fail("cannot make the certificates: " + strCommand);
  }
  s_pDir = new std::string(strTemplate);  // kept to the end, for the removal
  atexit([] {
    std::error_code oIgnored;
    std::filesystem::remove_all(*s_pDir, oIgnored);
  });
  return *s_pDir;
}
#endif

zqfuzz::CRawAnswerServer& server() {
  static zqfuzz::CRawAnswerServer* s_pServer = [] {
#if ZQ_FUZZ_RAW_TLS
    const std::string strDir = makeCertificates();
    zqtest::curlProbeUseCaFile((strDir + "/ca.pem").c_str());
    return new zqfuzz::CRawAnswerServer(strDir + "/good");
#else
    return new zqfuzz::CRawAnswerServer();
#endif
  }();
  return *s_pServer;
}

EnEnding endingOf(uint8_t ucByte) {
  if (ucByte >= 0xF8) return EnEnding::kStall;
  if (ucByte >= 0xF0) return EnEnding::kKeepAlive;
  return ucByte & 1 ? EnEnding::kReset : EnEnding::kClose;
}

// A picture no answer is likely to contain, so that any of it in a fetched
// picture shows.
std::string patternPicture(size_t uLength, uint32_t ulSeed) {
  std::string strOut(uLength, '\0');
  for (size_t i = 0; i < uLength; ++i) {
    ulSeed = ulSeed * 1103515245u + 12345u;
    strOut[i] = static_cast<char>(ulSeed >> 16);
  }
  return strOut;
}

struct tagLines {
  uint64_t ullFetchFailed = 0;
  uint64_t ullTimedOut = 0;  // libcurl's code 28
  std::string strLastReason;  // the fetcher's last line on why a fetch failed
};

void countLine(const tagZqLogRecord& stRecord, void* pContext) {
  tagLines* pstLines = static_cast<tagLines*>(pContext);
  if (stRecord.strFormat == "[%s] %s failed to get one picture from %s.") ++pstLines->ullFetchFailed;
  if (stRecord.strText.find("Errcode:28") != std::string::npos) ++pstLines->ullTimedOut;
  if (stRecord.strText.find("failed to get one picture!") != std::string::npos ||
      stRecord.strText.find("libcurl: ") != std::string::npos) {
    pstLines->strLastReason = stRecord.strText;
  }
  if (zqfuzz::traceLines()) fprintf(stderr, "log: %s\n", stRecord.strText.c_str());
}

std::string describe(const zqfuzz::tagReference& stRef) {
  return "(reference: " + stRef.strWhy + ", " + std::to_string(stRef.strBody.size()) + " bytes)";
}

class CRound {
 public:
  CRound() : m_pFilter(createSourceFilter(RAW_PORT, "raw")), m_oAssembler(1) {
    if (m_pFilter == nullptr || m_pFilter->openDestSource() != SRC_OK) fail("no open filter");
    zqPlatformSetLogSink(&countLine, &m_stLines);
  }
  ~CRound() {
    zqPlatformSetLogSink(nullptr, nullptr);
    deleteSourceFilter(RAW_PORT);
  }

  // Reads one packet into the assembler; false when the read yields none.
  bool readPacket() {
    char acBuffer[PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD];
    CDataPacket stPacket{};
    stPacket.setBufferAddr(acBuffer);
    stPacket.setBufferLen(sizeof(acBuffer));
    const uint32_t ulResult = m_pFilter->readDataPacket(&stPacket);
    if (ulResult == SRC_ERR_NO_PACKET) return false;
    if (ulResult != SRC_OK) fail("read returned " + std::to_string(ulResult));
    const CPacketAssembler::Feed enFeed = m_oAssembler.feed(acBuffer, stPacket.getBufferLen());
    if (enFeed == CPacketAssembler::Feed::kError) fail("packet stream: " + m_oAssembler.lastError());
    if (enFeed == CPacketAssembler::Feed::kPicture) m_vecPictures.push_back(m_oAssembler.picture());
    return true;
  }

  // Reads until a call yields no packet: that call loaded, fetched or idled.
  void readUntilNoPacket() {
    while (readPacket()) {
    }
  }

  CISourceFilter* m_pFilter;
  CPacketAssembler m_oAssembler;
  std::vector<std::string> m_vecPictures;
  tagLines m_stLines;
};

enum class EnOutcome { kChecked, kTimedOutWhereDue };

// A URL whose user name or password decodes to a control byte, which
// libcurl would write into the Authorization header: the fetch fails with
// its own line, before any request reaches the server.
void checkControlInCredentials(zqfuzz::CRawAnswerServer& oServer, const std::string& strRaw,
                               uint8_t ucPick) {
  static const char* const s_apcUserInfo[] = {"u%0d%0aX-Injected%3a%201:pw", "u:p%0Aw",
                                               "u%7F:pw", "%09"};
  std::string strUrl = oServer.url("/snapshot.jpg");
  strUrl.insert(strUrl.find("://") + 3, std::string(s_apcUserInfo[ucPick % 4]) + "@");
  const std::string strA = patternPicture(9, 17);
  oServer.beginRound(strRaw, EnEnding::kClose);
  {
    CRound oRound;
    CISourceFilter* pFilter = oRound.m_pFilter;
    if (pFilter->sendDataPacket(strA.data(), static_cast<uint32_t>(strA.size()), 0) != SRC_OK) fail("push A");
    oRound.readUntilNoPacket();  // loads A
    oRound.readUntilNoPacket();  // A; then an idle call
    pFilter->setLocalAddr(strUrl, 0);
    oRound.readUntilNoPacket();  // the fetch
    oRound.readUntilNoPacket();  // nothing more
    if (oRound.m_vecPictures.size() != 1 || oRound.m_vecPictures[0] != strA) {
      fail("a picture from a URL with a control byte in its credentials");
    }
    if (oRound.m_stLines.ullFetchFailed != 1 ||
        oRound.m_stLines.strLastReason.find("holds a control byte; no request sent for") ==
            std::string::npos) {
      fail("no refusal of a URL with a control byte in its credentials: " +
           oRound.m_stLines.strLastReason);
    }
  }
  if (oServer.endRound() != 0) fail("a request went out for a URL with a control byte in its credentials");
}

EnOutcome runRound(const uint8_t* pucData, size_t uSize) {
  zqfuzz::CInput oInput(pucData, uSize);
  const uint8_t ucEnding = oInput.byte();
  const EnEnding enEnding = endingOf(ucEnding);
  const bool bTlsFin = (ucEnding & 2) != 0;
  const uint8_t ucFiller = oInput.byte();
  const uint8_t ucPushed = oInput.byte();
  std::string strRaw = oInput.text(uSize);
  if (ucFiller >= 0xF8) strRaw.append(patternPicture(FILLER_LENGTHS[ucFiller - 0xF8], 7));
  const zqfuzz::tagReference stRef = zqfuzz::readAnswer(strRaw, enEnding, PICTURE_BUF_SIZE);

  zqfuzz::CRawAnswerServer& oServer = server();
  if ((ucFiller & 0xF8) == 0xE0) checkControlInCredentials(oServer, strRaw, ucPushed);
  const std::string strA = patternPicture(MAX_PACKET_PAYLOAD * (ucPushed % 4) + (ucPushed >> 2) + 1, 11);
  const std::string strB = patternPicture(7, 13);
  std::string strFetched;
  bool bFetched = false;
  uint64_t ullTimedOut = 0;
  {
    CRound oRound;
    CISourceFilter* pFilter = oRound.m_pFilter;
    if (pFilter->sendDataPacket(strA.data(), static_cast<uint32_t>(strA.size()), 0) != SRC_OK) fail("push A");
    if (oRound.readPacket() || !oRound.readPacket()) fail("A did not start");
    if (pFilter->sendDataPacket(strB.data(), static_cast<uint32_t>(strB.size()), 0) != SRC_OK) fail("push B");
    oServer.beginRound(strRaw, enEnding, bTlsFin);
    pFilter->setLocalAddr(oServer.url("/snapshot.jpg"), 0);
    const auto tStart = std::chrono::steady_clock::now();
    oRound.readUntilNoPacket();  // the rest of A, then the call that fetches
    const auto llElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    if (llElapsedMs > HTTP_DEFAULT_BOUNDS.ulTotalTimeoutMs + BOUND_SLACK_MS) {
      fail("the fetch took " + std::to_string(llElapsedMs) + " ms");
    }
    if (oRound.m_vecPictures.size() != 1 || oRound.m_vecPictures[0] != strA) fail("A not whole before the fetch");
    pFilter->setLocalAddr(oServer.url("/next.jpg"), 0);
    const uint64_t ullFailedAfterFirst = oRound.m_stLines.ullFetchFailed;
    ullTimedOut = oRound.m_stLines.ullTimedOut;
    oRound.readUntilNoPacket();  // the fetched picture, if any; then the next fetch
    oRound.readUntilNoPacket();  // the next picture; then B is loaded
    oRound.readUntilNoPacket();  // B; then an idle call
    // A server that stalls after a complete answer keeps the connection
    // open and silent, so the next request goes over it and waits out its
    // bound, as with any HTTP/1.1 client: one failed fetch, timed out, and
    // no byte of the stalled answer in any picture.
    const bool bNextFailed = oRound.m_stLines.ullFetchFailed != ullFailedAfterFirst;
    const bool bNextStalled = bNextFailed && enEnding == EnEnding::kStall &&
                              oRound.m_stLines.ullFetchFailed == ullFailedAfterFirst + 1 &&
                              oRound.m_stLines.ullTimedOut > ullTimedOut;
    if (bNextFailed && !bNextStalled) {
      fail("the next fetch failed after this answer: " + oRound.m_stLines.strLastReason);
    }

    std::vector<std::string>& vecPictures = oRound.m_vecPictures;
    const size_t uWant = (ullFailedAfterFirst == 0 ? 4 : 3) - (bNextStalled ? 1 : 0);
    bFetched = ullFailedAfterFirst == 0;
    if (ullFailedAfterFirst > 1) fail("more than one failed fetch line for one fetch");
    // An empty body is a picture without packets.
    if (bFetched && vecPictures.size() == uWant - 1) vecPictures.insert(vecPictures.begin() + 1, std::string());
    if (vecPictures.size() != uWant) {
      fail(std::to_string(vecPictures.size()) + " pictures where " + std::to_string(uWant) + " were due " +
           describe(stRef));
    }
    if (bFetched) strFetched = vecPictures[1];
    if (!bNextStalled && vecPictures[uWant - 2] != zqfuzz::CRawAnswerServer::followUpBody()) {
      fail("the next picture is not the next answer's body " + describe(stRef));
    }
    if (vecPictures[uWant - 1] != strB) fail("B not whole after the fetch");
  }
  oServer.endRound();

  switch (stRef.enVerdict) {
    case EnVerdict::kPicture:
      if (!bFetched) {
        if (ullTimedOut != 0) return EnOutcome::kTimedOutWhereDue;
        fail("no picture where one was due " + describe(stRef));
      }
      if (strFetched != stRef.strBody) {
        fail("picture of " + std::to_string(strFetched.size()) + " bytes differs from the body " + describe(stRef));
      }
      break;
    case EnVerdict::kNone:
      if (bFetched) fail("a picture of " + std::to_string(strFetched.size()) + " bytes where none was due " + describe(stRef));
      break;
    case EnVerdict::kWholeOrNothing:
      if (bFetched && strFetched != stRef.strBody) {
        fail("picture of " + std::to_string(strFetched.size()) + " bytes is not the whole body " + describe(stRef));
      }
      break;
    case EnVerdict::kUnjudged:
      if (!bFetched) break;
      if (strFetched.size() > PICTURE_BUF_SIZE) fail("picture over the limit");
      if (strRaw.find(strFetched) == std::string::npos) {
        std::string strLower = strRaw;
        for (char& c : strLower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (strLower.find("chunked") == std::string::npos || strFetched.size() > strRaw.size()) {
          fail("picture of " + std::to_string(strFetched.size()) + " bytes is no run of the answer " + describe(stRef));
        }
      }
      break;
  }
  return EnOutcome::kChecked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize) {
  zqfuzz::initModuleOnce();
  const uint64_t ullLiveBefore = zqfuzz::liveBlocks();
  if (runRound(pucData, uSize) == EnOutcome::kTimedOutWhereDue &&
      runRound(pucData, uSize) == EnOutcome::kTimedOutWhereDue) {
    fail("the transfer timed out twice where a complete answer was sent");
  }
  if (zqfuzz::liveBlocks() != ullLiveBefore) fail("blocks still live after delete");
  return 0;
}
