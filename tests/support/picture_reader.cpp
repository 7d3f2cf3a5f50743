/*
 * Polls a filter for packets, checks each call and builds whole pictures from the packets.
 * readOnce hands over a guarded buffer, compares guard and descriptor after the call and feeds
 * accepted packets to the assembler; readPictures and drain loop around it. Broken rules are
 * collected as text, so reading goes on after one.
 */
#include "picture_reader.h"

#include <string.h>

namespace zqtest {

namespace {

constexpr size_t GUARD_BYTES = 64;
constexpr char GUARD_FILL = static_cast<char>(0xA5);

}  // namespace

CPictureReader::CPictureReader(CISourceFilter* pFilter, uint32_t ulCapacity, uint32_t ulFirstSeq)
    : m_pFilter(pFilter), m_ulCapacity(0), m_oAssembler(ulFirstSeq) {
  setCapacity(ulCapacity);
}

void CPictureReader::setCapacity(uint32_t ulCapacity) {
  m_ulCapacity = ulCapacity;
  // With a capacity of 2044 the buffer holds 2108 bytes, of which 2044 to 2107 are the guard.
  m_vecBuffer.assign(ulCapacity + GUARD_BYTES, GUARD_FILL);
}

uint32_t CPictureReader::readOnce() {
  CDataPacket stPacket;
  memset(&stPacket, 0x5A, sizeof(stPacket));  // host bytes the module must not touch
  stPacket.setBufferAddr(m_vecBuffer.data());
  stPacket.setBufferLen(m_ulCapacity);
  CDataPacket stBefore;
  // Taken once address and length are set, byte for byte, so that the later memcmp covers padding
  // too.
  memcpy(&stBefore, &stPacket, sizeof(stPacket));

  m_ulLastResult = m_pFilter->readDataPacket(&stPacket);
  ++m_ullCalls;

  for (size_t i = m_ulCapacity; i < m_vecBuffer.size(); ++i) {
    if (m_vecBuffer[i] != GUARD_FILL) {
      m_vecErrors.push_back("written past the capacity of " + std::to_string(m_ulCapacity));
      // Restores the guard so that the next call is not blamed for this overrun.
      memset(m_vecBuffer.data() + m_ulCapacity, GUARD_FILL, GUARD_BYTES);
      break;
    }
  }
  if (m_ulLastResult != SRC_OK) {
    if (memcmp(&stBefore, &stPacket, sizeof(stPacket)) != 0) {
      m_vecErrors.push_back("descriptor changed by result " + std::to_string(m_ulLastResult));
    }
    return m_ulLastResult;
  }
  // Only the buffer length may change, and only to the packet's length.
  stBefore.setBufferLen(stPacket.getBufferLen());
  if (memcmp(&stBefore, &stPacket, sizeof(stPacket)) != 0) {
    m_vecErrors.push_back("descriptor bytes other than the length changed");
  }
  const uint32_t ulLength = stPacket.getBufferLen();
  // Such a packet is neither counted nor fed, as its length cannot be trusted to stay inside the
  // buffer.
  if (ulLength > m_ulCapacity) {
    m_vecErrors.push_back("packet of " + std::to_string(ulLength) + " bytes above capacity " +
                          std::to_string(m_ulCapacity));
    return m_ulLastResult;
  }
  ++m_ullPackets;
  m_strLastPacket.assign(m_vecBuffer.data(), ulLength);
  switch (m_oAssembler.feed(m_vecBuffer.data(), ulLength)) {
    case CPacketAssembler::Feed::kPicture:
      m_vecPictures.push_back(m_oAssembler.picture());
      m_vecSequences.push_back(m_oAssembler.pictureSeq());
      break;
    case CPacketAssembler::Feed::kError:
      m_vecErrors.push_back(m_oAssembler.lastError());
      break;
    case CPacketAssembler::Feed::kPartial:
      break;
  }
  return m_ulLastResult;
}

bool CPictureReader::readPictures(size_t uCount, uint32_t ulMaxCalls) {
  // Counts from the pictures already held: with 3 held and uCount 2, reading stops at 5.
  const size_t uTarget = m_vecPictures.size() + uCount;
  for (uint32_t i = 0; i < ulMaxCalls && m_vecPictures.size() < uTarget; ++i) readOnce();
  return m_vecPictures.size() >= uTarget;
}

void CPictureReader::drain(uint32_t ulIdleCalls, uint32_t ulMaxCalls) {
  uint32_t ulIdle = 0;
  for (uint32_t i = 0; i < ulMaxCalls && ulIdle < ulIdleCalls; ++i) {
    const uint32_t ulResult = readOnce();
    // A packet, or an empty call in the middle of a picture, restarts the count, because the rest
    // of that picture may still come.
    ulIdle = (ulResult != SRC_OK && !m_oAssembler.inPicture()) ? ulIdle + 1 : 0;
  }
}

}  // namespace zqtest
