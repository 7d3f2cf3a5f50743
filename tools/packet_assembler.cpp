/*
 * Checks each packet's header, appends its payload to the picture being built and hands the
 * picture over once the packet flagged last arrives. feed() runs checkHeader() first and then the
 * order rules for picture sequence and packet index. A broken rule goes to fail(), which drops the
 * partial picture and keeps the message, so later packets are refused until a first packet opens a
 * new picture. The finished picture sits in a buffer of its own and survives errors and the
 * building of the next one.
 */
#include "packet_assembler.h"

#include <stdio.h>
#include <string.h>

#include "zq_source_filter.h"

namespace {

// The cast is needed because ~ works on int and would leave the bits above the byte set.
constexpr uint8_t FLAG_RESERVED_MASK =
    static_cast<uint8_t>(~(PACKET_FIRST_MASK | PACKET_LAST_MASK));

}  // namespace

// With 1, the last sequence becomes 0 and picture 1 is the one expected. With 0 it wraps to the
// largest uint32_t, which goes unread while m_bHaveSeq is false.
CPacketAssembler::CPacketAssembler(uint32_t ulFirstSeq)
    : m_bHaveSeq(ulFirstSeq != 0), m_ulLastSeq(ulFirstSeq - 1) {}

std::string CPacketAssembler::checkHeader(const tagImagePacketHead& stHead, uint32_t ulLength) {
  for (uint8_t ucByte : stHead.aucReserved) {
    if (ucByte != 0) return "reserved bytes 0-7 are not zero";
  }
  if ((stHead.ucFlags & FLAG_RESERVED_MASK) != 0) return "reserved bits of byte 8 are set";
  if (stHead.ucCode != PACKET_CODE_IMAGE) return "byte 9 is not 0x06";
  if (stHead.ucReserved5 != 0) return "byte 12 is not zero";
  if (stHead.ucHeadCode != PACKET_HEAD_CODE) return "byte 13 is not 0x07";
  const uint32_t ulPayload = stHead.payloadLen();
  if (ulPayload == 0 || ulPayload > MAX_PACKET_PAYLOAD) {
    return "payload length " + std::to_string(ulPayload) + " is outside 1-2024";
  }
  if (ulPayload + PACKET_HEAD_LEN != ulLength) {
    return "payload length " + std::to_string(ulPayload) + " disagrees with packet length " +
           std::to_string(ulLength);
  }
  return std::string();
}

CPacketAssembler::Feed CPacketAssembler::fail(std::string strError) {
  m_strError = std::move(strError);
  ++m_ullErrors;
  m_bInPicture = false;
  m_strBuilding.clear();
  return Feed::kError;
}

CPacketAssembler::Feed CPacketAssembler::feed(const char* pcPacket, uint32_t ulLength) {
  ++m_ullPackets;
  if (pcPacket == nullptr || ulLength <= PACKET_HEAD_LEN) {
    return fail("packet of " + std::to_string(ulLength) + " bytes has no payload");
  }
  tagImagePacketHead stHead;
  // Copied out because the packet buffer need not be aligned for the struct.
  memcpy(&stHead, pcPacket, sizeof(stHead));
  std::string strBad = checkHeader(stHead, ulLength);
  if (!strBad.empty()) return fail(std::move(strBad));

  const uint32_t ulSeq = stHead.pictureSeq();
  const uint16_t usIndex = stHead.packetIndex();
  if (stHead.isFirstPacket()) {
    if (m_bInPicture) {
      // Report, then start over with this picture.
      fail("picture " + std::to_string(m_ulLastSeq) + " ended without its last packet");
    }
    if (usIndex != 0) return fail("first packet has index " + std::to_string(usIndex));
    if (m_bHaveSeq && ulSeq != m_ulLastSeq + 1) {
      const uint32_t ulExpected = m_ulLastSeq + 1;
      // Counting resumes from the picture that came: after 4, picture 7 is refused, its remaining
      // packets too, and 8 is accepted.
      m_ulLastSeq = ulSeq;
      return fail("sequence jump: expected picture " + std::to_string(ulExpected) + ", got " +
                  std::to_string(ulSeq));
    }
    m_bInPicture = true;
    m_bHaveSeq = true;
    m_ulLastSeq = ulSeq;
    m_ulPackets = 0;
    m_strBuilding.clear();
  } else {
    if (!m_bInPicture) return fail("packet " + std::to_string(usIndex) + " of picture " +
                                   std::to_string(ulSeq) + " without a first packet");
    if (ulSeq != m_ulLastSeq) {
      return fail("picture " + std::to_string(m_ulLastSeq) + " continued by a packet of picture " +
                  std::to_string(ulSeq));
    }
    // The sum is an int, so the cast is what lets index 0 follow 65535.
    const uint16_t usExpected = static_cast<uint16_t>(m_usLastIndex + 1);
    if (usIndex != usExpected) {
      return fail(std::string(usIndex == m_usLastIndex ? "repeated" : "gap in") +
                  " packet index: expected " + std::to_string(usExpected) + ", got " +
                  std::to_string(usIndex));
    }
  }
  m_usLastIndex = usIndex;
  ++m_ulPackets;
  m_strBuilding.append(pcPacket + PACKET_HEAD_LEN, stHead.payloadLen());
  if (!stHead.isLastPacket()) return Feed::kPartial;

  m_bInPicture = false;
  // Swapping copies no picture bytes, and the old picture's storage is reused for building the
  // next.
  m_strDone.swap(m_strBuilding);
  m_strBuilding.clear();
  m_ulDoneSeq = ulSeq;
  m_ulDonePackets = m_ulPackets;
  ++m_ullPictures;
  return Feed::kPicture;
}

std::string formatHeadHex(const tagImagePacketHead& stHead) {
  const uint8_t* pucBytes = reinterpret_cast<const uint8_t*>(&stHead);
  std::string strHex;
  char acByte[4];
  for (size_t i = 0; i < sizeof(stHead); ++i) {
    snprintf(acByte, sizeof(acByte), i == 0 ? "%02X" : " %02X", pucBytes[i]);
    strHex += acByte;
  }
  return strHex;
}
