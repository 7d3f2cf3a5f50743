/*
 * Replays a fuzz input as calls on a real filter and keeps a small model in step, so that a
 * disagreement aborts at the operation where it shows. runFilterOps feeds CRun::step, where one
 * byte chooses the call; pushes and names update the model, and reads must then deliver what it
 * holds. One read loads a picture and later reads cut it, so readOnce, start and checkPacket
 * together follow a picture from loading to its last packet. Where a result code does not tell the
 * outcome, the log sink's counters are compared before and after the call.
 */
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

#include "fuzz_support.h"
#include "packet_assembler.h"
#include "zq_image_packet_head.h"
#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace zqfuzz {

namespace {

constexpr uint32_t FUZZ_PORT = 3;
constexpr size_t MAX_OPS = 4000;

// Lines the checks wait for, counted by the log sink.
struct LineCounts {
  uint64_t ullQueueFull = 0;
  uint64_t ullFetchFailed = 0;
};

// Matches the format, not the finished text, so arguments cannot affect the counts. If the
// filter's wording changes, these strings must follow, or the push and fetch checks fail.
void countLine(const tagZqLogRecord& stRecord, void* pContext) {
  LineCounts* pstCounts = static_cast<LineCounts*>(pContext);
  if (stRecord.strFormat == "[%s] %s the buffer queue is full.") ++pstCounts->ullQueueFull;
  if (stRecord.strFormat == "[%s] %s failed to get one picture from %s.") ++pstCounts->ullFetchFailed;
  // ZQ_FUZZ_TRACE=1 shows every line, to follow a failing input.
  if (traceLines()) fprintf(stderr, "log: %s\n", stRecord.strText.c_str());
}

[[noreturn]] void fail(const std::string& strWhat, size_t uOp) {
  zqfuzz::fail("operation " + std::to_string(uOp) + ": " + strWhat);
}

// What the filter must hold: whether it is open, whether slot 0 has storage,
// the queued pictures, the pending URL's outcome, the picture being cut.
struct Model {
  bool bOpen = false;
  // Set by the first accepted push and cleared by close. Without it even an open filter must
  // reject reads.
  bool bStorage = false;
  std::deque<std::string> dqQueue;
  bool bUrlPending = false;
  bool bUrlFails = false;
  std::string strUrlBody;
  std::string strCurrent;
  size_t uOffset = 0;
  bool bCutting = false;    // strCurrent has bytes left to cut
  // Rises only when a first packet is checked, so an empty picture uses up no number. The first
  // picture with bytes gets 1, where the assembler starts too.
  uint32_t ulSeq = 0;       // sequence of the last picture started
  uint16_t usIndex = 0;     // index of the last packet cut
};

class CRun {
 public:
  explicit CRun(const tagOpsSetup& stSetup)
      : m_stSetup(stSetup), m_pFilter(createSourceFilter(FUZZ_PORT, "fuzz")), m_oAssembler(1) {
    if (m_pFilter == nullptr) fail("no filter", 0);
  }
  ~CRun() { deleteSourceFilter(FUZZ_PORT); }

  void step(CInput* pInput, size_t uOp) {
    m_uOp = uOp;
    const uint8_t ucOp = pInput->byte();
    // Naming a URL costs the most (its text is parsed for the log line, the
    // fetch tries to connect): the setup may make it rarer, the other codes
    // of its kind reading one packet.
    if (ucOp % 8 == 7 && (ucOp >> 3) % m_stSetup.ulNameOneIn != 0) {
      read(capacity(pInput->byte()), 1);
      return;
    }
    switch (ucOp % 8) {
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
  // The first ten kinds pick an edge value. After them kind 10 gives 21, kind 11 gives 38 and kind
  // 255 gives 21 + 245 * 17 = 4186.
  static uint32_t capacity(uint8_t ucKind) {
    static const uint32_t s_aulEdges[] = {0, 1, 19, 20, 21, 22, 2043, 2044, 2045, 0xFFFFFFFFu};
    if (ucKind < 10) return s_aulEdges[ucKind];
    return 21 + static_cast<uint32_t>(ucKind - 10) * 17;  // 21 .. 4169
  }

  void open() {
    const uint32_t ulResult = m_pFilter->openDestSource();
    if (ulResult != (m_stModel.bOpen ? SRC_ERR_ALREADY_OPEN : SRC_OK)) fail("open returned " + std::to_string(ulResult), m_uOp);
    // Must run before bOpen is set: opening an already open filter leaves a pending URL in place.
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
    // A rejected push takes no picture bytes from the input, so they remain for the next
    // operations.
    std::string strPicture = bValid ? pInput->bytes(ulLength) : std::string();
    // Taken before the call. A push to a full queue still returns SRC_OK but drops the picture, so
    // the log line is the only sign of it.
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
    const uint8_t ucKind = pInput->byte();
    tagUrlCase stCase = m_stSetup.pfnPick(ucKind, pInput);
    m_pFilter->setLocalAddr(stCase.strUrl, 0);
    // A later name replaces an earlier one; the outcome is checked only when a read fetches.
    m_stModel.bUrlPending = !stCase.strUrl.empty();
    m_stModel.bUrlFails = stCase.bFails;
    m_stModel.strUrlBody = std::move(stCase.strBody);
  }

  // Up to iCalls reads of ulCapacity, stopping at the first that yields nothing.
  void read(uint32_t ulCapacity, int iCalls) {
    for (int i = 0; i < iCalls; ++i) {
      if (!readOnce(ulCapacity)) return;
    }
  }

  // Returns true when the call made progress, which includes loading a picture or a failed fetch,
  // although both give SRC_ERR_NO_PACKET. A batch of reads can thus go on to the packets.
  bool readOnce(uint32_t ulCapacity) {
    Model& m = m_stModel;
    // Room for a whole packet whatever the capacity says, with a guard band
    // behind it that must stay untouched.
    const uint32_t ulRoom = std::min<uint32_t>(ulCapacity, 8192);
    std::vector<char> vecBuffer(ulRoom + 64, '\x5A');
    CDataPacket stPacket{};
    // Capacity 0 is tried with a null buffer on even operations and a real one on odd; both must
    // be rejected.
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
    // A pending URL does not lift this: it is not fetched until a push has been accepted.
    if (!m.bOpen || !m.bStorage) {
      expect(SRC_ERR_INVALID_PARAM, "closed or nothing pushed since opening");
      return false;
    }
    // The order of these cases is the filter's priority: finish the current picture, then fetch
    // the URL, then take from the queue.
    if (m.bCutting) {
      expect(SRC_OK, "a picture is being cut");
      checkPacket(vecBuffer, ulCapacity, ulRoom, stPacket.getBufferLen());
      return true;
    }
    expect(SRC_ERR_NO_PACKET, "nothing to cut");
    if (m.bUrlPending) {
      // One attempt only: a failed fetch is not retried, and the queue waits for the next read.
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

  // Leaves ulSeq and usIndex alone; offset 0 tells checkPacket that the next packet is a first
  // one.
  void start(std::string strPicture) {
    m_stModel.bCutting = !strPicture.empty();  // an empty picture yields no packet
    m_stModel.strCurrent = std::move(strPicture);
    m_stModel.uOffset = 0;
  }

  void checkPacket(const std::vector<char>& vecBuffer, uint32_t ulCapacity, uint32_t ulRoom, uint32_t ulLength) {
    Model& m = m_stModel;
    const size_t uRemain = m.strCurrent.size() - m.uOffset;
    // The subtraction cannot wrap, as readOnce has turned away capacities up to the head length.
    // With a 20 byte head, a 30 byte picture read at capacity 38 gives payloads of 18 and 12, so
    // lengths 38 and 32.
    const uint32_t ulPayload = static_cast<uint32_t>(
        std::min<size_t>({uRemain, static_cast<size_t>(ulCapacity) - PACKET_HEAD_LEN, MAX_PACKET_PAYLOAD}));
    if (ulLength != ulPayload + PACKET_HEAD_LEN) fail("packet length " + std::to_string(ulLength), m_uOp);
    // Bytes between the packet's end and the capacity are not checked, as the filter may write
    // there.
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
    // The index is 16 bits wide and wraps from 65535 to 0, which a long picture read one byte at a
    // time can reach.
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
  // Public because runFilterOps hands its address to the log sink.
  LineCounts m_stCounts;

 private:
  tagOpsSetup m_stSetup;
  CISourceFilter* m_pFilter;
  CPacketAssembler m_oAssembler;
  Model m_stModel;
  size_t m_uOp = 0;
};

}  // namespace

void runFilterOps(const uint8_t* pucData, size_t uSize, const tagOpsSetup& stSetup) {
  initModuleOnce();
  // Taken after the module is initialised, so that blocks it keeps are not counted as leaks.
  const uint64_t ullLiveBefore = liveBlocks();
  {
    CInput oInput(pucData, uSize);
    CRun oRun(stSetup);
    zqPlatformSetLogSink(&countLine, &oRun.m_stCounts);
    for (size_t uOp = 0; uOp < MAX_OPS && !oInput.done(); ++uOp) oRun.step(&oInput, uOp);
    // The sink writes into oRun, so it is removed before oRun is destroyed at the end of this
    // block, which also deletes the filter ahead of the block count.
    zqPlatformSetLogSink(nullptr, nullptr);
  }
  if (liveBlocks() != ullLiveBefore) fail("blocks still live after delete", MAX_OPS);
}

}  // namespace zqfuzz
