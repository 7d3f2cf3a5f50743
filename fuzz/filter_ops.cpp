#include "filter_ops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_test_server.h"
#include "packet_assembler.h"
#include "zq_image_packet_head.h"
#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace zqfuzz {

namespace {

constexpr uint32_t FUZZ_PORT = 3;
constexpr size_t MAX_OPS = 4000;

// The loopback server and its pictures, started once per process.
struct Remote {
  zqtest::CHttpTestServer oServer{4};
  // Ports below 1024 that nothing listens on here: the connection is refused.
  std::string strRefused = "http://127.0.0.1:1/pic/small";
  Remote() {
    oServer.setPicture("empty", "");
    oServer.setPicture("one", "1");
    oServer.setPicture("small", std::string(100, 's'));
    oServer.setPicture("packet", std::string(MAX_PACKET_PAYLOAD, 'p'));
    oServer.setPicture("big", std::string(300000, 'b'));
  }
};

Remote& remote() {
  static Remote* s_pRemote = [] {
    zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);  // the checks read the lines; keep stderr quiet
    if (GloalFilterInital() != SRC_OK) {
      fprintf(stderr, "GloalFilterInital failed\n");
      abort();
    }
    return new Remote();
  }();
  return *s_pRemote;
}

// Lines the checks wait for, counted by the log sink.
struct LineCounts {
  uint64_t ullQueueFull = 0;
  uint64_t ullFetchFailed = 0;
};

void countLine(const tagZqLogRecord& stRecord, void* pContext) {
  LineCounts* pstCounts = static_cast<LineCounts*>(pContext);
  if (stRecord.strFormat == "[%s] %s the buffer queue is full.") ++pstCounts->ullQueueFull;
  if (stRecord.strFormat == "[%s] %s failed to get one picture from %s.") ++pstCounts->ullFetchFailed;
  // ZQ_FUZZ_TRACE=1 shows every line, to follow a failing input.
  static const bool s_bTrace = getenv("ZQ_FUZZ_TRACE") != nullptr;
  if (s_bTrace) fprintf(stderr, "log: %s\n", stRecord.strText.c_str());
}

[[noreturn]] void fail(const std::string& strWhat, size_t uOp) {
  fprintf(stderr, "fuzz check failed at operation %zu: %s\n", uOp, strWhat.c_str());
  abort();
}

// Reads the input byte by byte; past its end every byte is 0.
class CInput {
 public:
  CInput(const uint8_t* pucData, size_t uSize) : m_pucData(pucData), m_uSize(uSize) {}
  bool done() const { return m_uPos >= m_uSize; }
  uint8_t byte() { return m_uPos < m_uSize ? m_pucData[m_uPos++] : 0; }
  uint32_t le16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
  // ulLength bytes of picture: the input's next bytes, repeated when it runs short.
  std::string bytes(uint32_t ulLength) {
    const size_t uLeft = m_uSize - std::min(m_uPos, m_uSize);
    if (uLeft == 0) return std::string(ulLength, '\x3C');
    std::string strOut;
    strOut.reserve(ulLength);
    while (strOut.size() < ulLength) {
      strOut.append(reinterpret_cast<const char*>(m_pucData + m_uPos),
                    std::min<size_t>(uLeft, ulLength - strOut.size()));
    }
    m_uPos += std::min<size_t>(uLeft, ulLength);
    return strOut;
  }

 private:
  const uint8_t* m_pucData;
  size_t m_uSize;
  size_t m_uPos = 0;
};

// What the filter must hold: whether it is open, whether slot 0 has storage,
// the queued pictures, the pending URL's outcome, the picture being cut.
struct Model {
  bool bOpen = false;
  bool bStorage = false;
  std::deque<std::string> dqQueue;
  bool bUrlPending = false;
  bool bUrlFails = false;
  std::string strUrlBody;
  std::string strCurrent;
  size_t uOffset = 0;
  bool bCutting = false;    // strCurrent has bytes left to cut
  uint32_t ulSeq = 0;       // sequence of the last picture started
  uint16_t usIndex = 0;     // index of the last packet cut
};

class CRun {
 public:
  CRun() : m_pFilter(createSourceFilter(FUZZ_PORT, "fuzz")), m_oAssembler(1) {
    if (m_pFilter == nullptr) fail("no filter", 0);
  }
  ~CRun() { deleteSourceFilter(FUZZ_PORT); }

  void step(CInput* pInput, size_t uOp) {
    m_uOp = uOp;
    switch (pInput->byte() % 8) {
      case 0: open(); break;
      case 1: close(); break;
      case 2:
      case 3: push(pInput); break;
      case 4:
      case 5: read(capacity(pInput->byte()), 1); break;
      case 6: read(capacity(pInput->byte()), 1 + pInput->byte()); break;
      default: name(pInput); break;
    }
  }

 private:
  static uint32_t capacity(uint8_t ucKind) {
    static const uint32_t s_aulEdges[] = {0, 1, 19, 20, 21, 22, 2043, 2044, 2045, 0xFFFFFFFFu};
    if (ucKind < 10) return s_aulEdges[ucKind];
    return 21 + static_cast<uint32_t>(ucKind - 10) * 17;  // 21 .. 4169
  }

  void open() {
    const uint32_t ulResult = m_pFilter->openDestSource();
    if (ulResult != (m_stModel.bOpen ? SRC_ERR_ALREADY_OPEN : SRC_OK)) fail("open returned " + std::to_string(ulResult), m_uOp);
    if (!m_stModel.bOpen) m_stModel.bUrlPending = false;  // opening forgets the URL
    m_stModel.bOpen = true;
  }

  void close() {
    m_pFilter->closeDestSource();
    // A picture cut short by the close is not a broken stream: the next
    // picture starts a fresh assembly with the next sequence number.
    if (m_stModel.bCutting) m_oAssembler = CPacketAssembler(m_stModel.ulSeq + 1);
    m_stModel.bOpen = false;
    m_stModel.bStorage = false;
    m_stModel.dqQueue.clear();
    m_stModel.bCutting = false;
  }

  void push(CInput* pInput) {
    const uint8_t ucKind = pInput->byte();
    uint32_t ulLength;
    switch (ucKind % 8) {
      case 0: ulLength = 0; break;
      case 1: ulLength = PICTURE_BUF_SIZE - 1; break;  // the longest accepted
      case 2: ulLength = ucKind & 0x80 ? PICTURE_BUF_SIZE : 0xFFFFFFFFu; break;
      case 3: ulLength = pInput->le16() * 8; break;
      default: ulLength = pInput->le16() % 6000; break;
    }
    const bool bNull = ucKind == 0xFF;
    const bool bValid = !bNull && ulLength < PICTURE_BUF_SIZE;
    std::string strPicture = bValid ? pInput->bytes(ulLength) : std::string();
    const bool bFull = m_stModel.dqQueue.size() == PICTURE_QUEUE_SLOTS;
    const uint64_t ullFullBefore = m_stCounts.ullQueueFull;
    const uint32_t ulResult = m_pFilter->sendDataPacket(bNull ? nullptr : strPicture.data(), ulLength, 0);
    if (!bValid) {
      if (ulResult != SRC_ERR_INVALID_PARAM) fail("bad push returned " + std::to_string(ulResult), m_uOp);
      return;
    }
    if (ulResult != SRC_OK) fail("push returned " + std::to_string(ulResult), m_uOp);
    if ((m_stCounts.ullQueueFull != ullFullBefore) != bFull) fail("queue-full line disagrees with 16 queued", m_uOp);
    if (bFull) return;
    m_stModel.dqQueue.push_back(std::move(strPicture));
    m_stModel.bStorage = true;
  }

  void name(CInput* pInput) {
    Remote& oRemote = remote();
    const uint8_t ucKind = pInput->byte();
    std::string strUrl;
    std::string strBody;
    bool bFails = false;
    switch (ucKind % 9) {
      case 0: strUrl = oRemote.oServer.url("/pic/empty"); break;
      case 1: strUrl = oRemote.oServer.url("/pic/one"); strBody = "1"; break;
      case 2: strUrl = oRemote.oServer.url("/pic/packet"); strBody.assign(MAX_PACKET_PAYLOAD, 'p'); break;
      case 3: strUrl = oRemote.oServer.url("/chunked/big"); strBody.assign(300000, 'b'); break;
      case 4:
        // An error status is a failed fetch, whatever its body says.
        strUrl = oRemote.oServer.url("/status/" + std::to_string(400 + ucKind % 200));
        bFails = true;
        break;
      case 5: strUrl = oRemote.strRefused; bFails = true; break;
      case 6: {
        // Up to one byte more than the picture buffer holds.
        // (Empty bodies come from /pic/empty: the server's /bytes/0 never completes.)
        const uint32_t ulBytes = ucKind & 0x80 ? PICTURE_BUF_SIZE + (ucKind & 1) : pInput->le16() + 1;
        strUrl = oRemote.oServer.url("/bytes/" + std::to_string(ulBytes));
        bFails = ulBytes > PICTURE_BUF_SIZE;
        if (!bFails) {
          strBody.resize(ulBytes);
          for (uint32_t i = 0; i < ulBytes; ++i) strBody[i] = zqtest::patternByte(i);
        }
        break;
      }
      case 7: strUrl = ""; break;  // naming nothing withdraws a pending URL
      default: {
        // A URL with credentials: fetched the same; only its log text is masked.
        std::string strBase = oRemote.oServer.url("/pic/small");
        strUrl = "http://user:secret@" + strBase.substr(strlen("http://"));
        strBody.assign(100, 's');
        break;
      }
    }
    m_pFilter->setLocalAddr(strUrl, 0);
    m_stModel.bUrlPending = !strUrl.empty();
    m_stModel.bUrlFails = bFails;
    m_stModel.strUrlBody = strBody;
  }

  // Up to iCalls reads of ulCapacity, stopping at the first that yields nothing.
  void read(uint32_t ulCapacity, int iCalls) {
    for (int i = 0; i < iCalls; ++i) {
      if (!readOnce(ulCapacity)) return;
    }
  }

  bool readOnce(uint32_t ulCapacity) {
    Model& m = m_stModel;
    // Room for a whole packet whatever the capacity says, with a guard band
    // behind it that must stay untouched.
    const uint32_t ulRoom = std::min<uint32_t>(ulCapacity, 8192);
    std::vector<char> vecBuffer(ulRoom + 64, '\x5A');
    CDataPacket stPacket{};
    stPacket.setBufferAddr(ulCapacity == 0 && m_uOp % 2 == 0 ? nullptr : vecBuffer.data());
    stPacket.setBufferLen(ulCapacity);
    const uint64_t ullWaitsBefore = idleWaits();
    const uint64_t ullFailedBefore = m_stCounts.ullFetchFailed;
    const uint32_t ulResult = m_pFilter->readDataPacket(&stPacket);

    auto expect = [&](uint32_t ulWant, const char* pcWhy) {
      if (ulResult != ulWant) fail(std::string(pcWhy) + ": read returned " + std::to_string(ulResult), m_uOp);
    };
    if (ulCapacity <= PACKET_HEAD_LEN || stPacket.getBufferAddr() == nullptr) {
      expect(SRC_ERR_INVALID_PARAM, "capacity of at most 20");
      return false;
    }
    if (!m.bOpen || !m.bStorage) {
      expect(SRC_ERR_INVALID_PARAM, "closed or nothing pushed since opening");
      return false;
    }
    if (m.bCutting) {
      expect(SRC_OK, "a picture is being cut");
      checkPacket(vecBuffer, ulCapacity, ulRoom, stPacket.getBufferLen());
      return true;
    }
    expect(SRC_ERR_NO_PACKET, "nothing to cut");
    if (m.bUrlPending) {
      m.bUrlPending = false;
      if ((m_stCounts.ullFetchFailed != ullFailedBefore) != m.bUrlFails) fail("fetch outcome differs", m_uOp);
      if (!m.bUrlFails) start(m.strUrlBody);
      return true;
    }
    if (!m.dqQueue.empty()) {
      start(std::move(m.dqQueue.front()));
      m.dqQueue.pop_front();
      return true;
    }
    if (idleWaits() != ullWaitsBefore + 1) fail("an idle read must wait once", m_uOp);
    return false;
  }

  void start(std::string strPicture) {
    m_stModel.bCutting = !strPicture.empty();  // an empty picture yields no packet
    m_stModel.strCurrent = std::move(strPicture);
    m_stModel.uOffset = 0;
  }

  void checkPacket(const std::vector<char>& vecBuffer, uint32_t ulCapacity, uint32_t ulRoom, uint32_t ulLength) {
    Model& m = m_stModel;
    const size_t uRemain = m.strCurrent.size() - m.uOffset;
    const uint32_t ulPayload = static_cast<uint32_t>(
        std::min<size_t>({uRemain, static_cast<size_t>(ulCapacity) - PACKET_HEAD_LEN, MAX_PACKET_PAYLOAD}));
    if (ulLength != ulPayload + PACKET_HEAD_LEN) fail("packet length " + std::to_string(ulLength), m_uOp);
    for (size_t i = std::max<size_t>(ulLength, ulRoom); i < vecBuffer.size(); ++i) {
      if (vecBuffer[i] != '\x5A') fail("bytes written past the capacity", m_uOp);
    }
    tagImagePacketHead stHead;
    memcpy(&stHead, vecBuffer.data(), PACKET_HEAD_LEN);
    const std::string strHeadError = CPacketAssembler::checkHeader(stHead, ulLength);
    if (!strHeadError.empty()) fail("header: " + strHeadError, m_uOp);
    const bool bFirst = m.uOffset == 0;
    const bool bLast = ulPayload == uRemain;
    const uint32_t ulSeq = bFirst ? m.ulSeq + 1 : m.ulSeq;
    const uint16_t usIndex = bFirst ? 0 : static_cast<uint16_t>(m.usIndex + 1);
    if (stHead.isFirstPacket() != bFirst || stHead.isLastPacket() != bLast || stHead.pictureSeq() != ulSeq ||
        stHead.packetIndex() != usIndex) {
      fail("header " + formatHeadHex(stHead) + " where seq " + std::to_string(ulSeq) + " index " +
               std::to_string(usIndex) + " was due",
           m_uOp);
    }
    if (memcmp(vecBuffer.data() + PACKET_HEAD_LEN, m.strCurrent.data() + m.uOffset, ulPayload) != 0) {
      fail("payload bytes differ", m_uOp);
    }
    m.ulSeq = ulSeq;
    m.usIndex = usIndex;
    m.uOffset += ulPayload;
    m.bCutting = !bLast;

    // The assembler checks the stream independently of the model.
    const CPacketAssembler::Feed enFeed = m_oAssembler.feed(vecBuffer.data(), ulLength);
    if (enFeed == CPacketAssembler::Feed::kError) fail("assembler: " + m_oAssembler.lastError(), m_uOp);
    if (enFeed == CPacketAssembler::Feed::kPicture && m_oAssembler.picture() != m.strCurrent) {
      fail("reassembled picture differs from the one accepted", m_uOp);
    }
  }

 public:
  LineCounts m_stCounts;

 private:
  CISourceFilter* m_pFilter;
  CPacketAssembler m_oAssembler;
  Model m_stModel;
  size_t m_uOp = 0;
};

}  // namespace

void runFilterOps(const uint8_t* pucData, size_t uSize) {
  remote();
  const uint64_t ullLiveBefore = zqPlatformAllocStats().ullLiveBlocks;
  {
    CInput oInput(pucData, uSize);
    CRun oRun;
    zqPlatformSetLogSink(&countLine, &oRun.m_stCounts);
    for (size_t uOp = 0; uOp < MAX_OPS && !oInput.done(); ++uOp) oRun.step(&oInput, uOp);
    zqPlatformSetLogSink(nullptr, nullptr);
  }
  if (zqPlatformAllocStats().ullLiveBlocks != ullLiveBefore) fail("blocks still live after delete", MAX_OPS);
}

}  // namespace zqfuzz
