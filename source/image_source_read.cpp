// CImageSource: readDataPacket and the packetiser.
//
// Each call does one piece of work, in this precedence: cut the next packet
// of the current picture; else fetch the named URL; else load the oldest
// queued picture; else wait 15 ms. Only cutting returns SRC_OK.
#include <stdint.h>

#include <algorithm>

#include "image_source.h"
#include "loggable_url.h"
#include "module_log.h"
#include "picture_copy.h"
#include "port_tag.h"
#include "zelt_platform.h"

namespace {

constexpr const char* READ_NAME = "CImageSource::readDataPacket";
// An idle call waits this long, so that a host polling in a tight loop does
// not spin.
constexpr uint32_t IDLE_WAIT_MS = 15;

// The log lines of refused calls, kept out of line: the packet path then
// needs no port tag on its stack frame and no clean-up code around it.
__attribute__((noinline, cold)) void logInvalidBuffer(uint32_t ulPortID, const char* pcBuffer,
                                                      uint32_t ulCapacity) {
  // The format has %x: the address is shown as the 32-bit value it is in
  // the host's 32-bit process. The length is unsigned: a signed conversion
  // printed 0xFFFFFFFF as -1 where long has 32 bits.
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
         "[%s] %s invalid input buffer [BufferAddress: 0x%x BufferLen: %lu].", READ_NAME,
         CPortTag(ulPortID).getText(),
         static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pcBuffer)),
         static_cast<unsigned long>(ulCapacity));
}

__attribute__((noinline, cold)) void logNotReady(tagZqLogLevel enLevel, uint32_t ulPortID) {
  ZQ_LOG(enLevel, SRC_ERR_INVALID_PARAM, "[%s] %s invalid parameter.", READ_NAME,
         CPortTag(ulPortID).getText());
}

}  // namespace

// Inlined into readDataPacket, its only caller: one call less per packet.
// The packet's length goes to the descriptor before the copies, so that
// fewer values have to survive the calls.
inline __attribute__((always_inline)) void CImageSource::cutPacket(char* pcPacket,
                                                                  uint32_t ulCapacity,
                                                                  CDataPacket* pPacket) {
  const uint32_t ulOffset = m_ulPictureOffset;
  const uint32_t ulRemain = m_ulPictureLen - ulOffset;
  // Byte 8 holds only the first and last flags; its other bits are cleared
  // with the template and never set, so the byte is written whole.
  if (__builtin_expect(m_bNewPicture == 1, 0)) {
    startPicture();
  } else {
    m_stPacketHead.ucFlags = 0;
  }
  m_stPacketHead.setPacketIndex(static_cast<uint16_t>(m_stPacketHead.packetIndex() + 1));

  // The payload is the least of the bytes left, the room behind the header
  // and 2024; the packet is the last exactly when it takes all bytes left.
  // All packets but a picture's last one take the whole room.
  uint32_t ulPayload = std::min(ulCapacity - PACKET_HEAD_LEN, MAX_PACKET_PAYLOAD);
  if (__builtin_expect(ulRemain <= ulPayload, 0)) {
    ulPayload = ulRemain;
    m_stPacketHead.ucFlags = static_cast<uint8_t>(m_stPacketHead.ucFlags | PACKET_LAST_MASK);
    m_bPictureDone = 1;
  }
  m_stPacketHead.setPayloadLen(static_cast<uint16_t>(ulPayload));
  m_ulPictureOffset = ulOffset + ulPayload;
  pPacket->setBufferLen(ulPayload + PACKET_HEAD_LEN);

  const char* const pcPicture = m_pcPictureBuf + ulOffset;
  ZELT_memcpy(pcPacket, &m_stPacketHead, PACKET_HEAD_LEN);
  ZELT_memcpy(pcPacket + PACKET_HEAD_LEN, pcPicture, ulPayload);
}

// The first packet's changes to the template, out of the packet path. The
// index is set one below 0, so that the packet path's increment makes it 0.
__attribute__((noinline)) void CImageSource::startPicture() {
  m_stPacketHead.ucFlags = PACKET_FIRST_MASK;
  m_stPacketHead.setPacketIndex(0xFFFF);
  m_stPacketHead.setPictureSeq(m_stPacketHead.pictureSeq() + 1);
  // The code is the same in every packet: the template keeps it from here.
  m_stPacketHead.setPacketCode(PACKET_CODE_IMAGE);
  m_ulPictureOffset = 0;
  m_bNewPicture = 0;
}

uint32_t CImageSource::readDataPacket(CDataPacket* pPacket) {
  char* const pcBuffer = pPacket->getBufferAddr();
  const uint32_t ulCapacity = pPacket->getBufferLen();
  if (__builtin_expect(pcBuffer == nullptr || ulCapacity <= PACKET_HEAD_LEN, 0)) {
    logInvalidBuffer(m_ulPortID, pcBuffer, ulCapacity);
    return SRC_ERR_INVALID_PARAM;
  }
  // The readiness checks run under the lock: sendDataPacket changes slot 0's
  // storage concurrently.
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex);
  if (!oGuard.locked()) return SRC_ERR_NO_PACKET;
  if (__builtin_expect(canCut(), 1)) {
    cutPacket(pcBuffer, ulCapacity, pPacket);
    return SRC_OK;
  }
  return loadNextPicture();
}

// readDataPacket when it cuts no packet: the readiness checks in their
// order, then the URL, the queue or the idle wait. When both checks pass,
// nothing is left to cut (see canCut). Out of line: once per picture.
__attribute__((noinline)) uint32_t CImageSource::loadNextPicture() {
  if (m_pcPictureBuf == nullptr) {
    logNotReady(LOG_LEVEL_ERROR, m_ulPortID);
    return SRC_ERR_INVALID_PARAM;
  }
  if (m_astQueue[0].pcData == nullptr) {
    logNotReady(LOG_LEVEL_DEBUG, m_ulPortID);
    return SRC_ERR_INVALID_PARAM;
  }
  // The URL's text is not empty (ZELT_strlen would not be 0): its first
  // character tells as much, without a call on every loading or idle call.
  if (m_strPictureUrl.c_str()[0] != '\0') return fetchPicture();
  if (m_astQueue[0].bFull == 1) return takeQueuedPicture();
  ZELT_msleep(IDLE_WAIT_MS);
  return SRC_ERR_NO_PACKET;
}

// Out of line, like takeQueuedPicture: once per picture, not per packet.
__attribute__((noinline)) uint32_t CImageSource::fetchPicture() {
  m_ulPictureLen = PICTURE_BUF_SIZE;
  const uint32_t ulResult = m_oHttpConn.getPicture(m_strPictureUrl, m_pcPictureBuf, m_ulPictureLen);
  if (ulResult != SRC_OK) {
    ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s failed to get one picture from %s.",
           READ_NAME, CPortTag(m_ulPortID).getText(), CLoggableUrl(m_strPictureUrl).getText());
    m_strPictureUrl.clear();
    // No picture came: leave nothing to cut from the unfilled buffer.
    m_ulPictureLen = 0;
    m_ulPictureOffset = 0;
    return SRC_ERR_NO_PACKET;
  }
  m_strPictureUrl.clear();
  m_bNewPicture = 1;
  m_bPictureDone = 0;
  m_ulPictureOffset = 0;
  return SRC_ERR_NO_PACKET;
}

__attribute__((noinline)) uint32_t CImageSource::takeQueuedPicture() {
  tagPictureSlot& stHead = m_astQueue[0];
  if (stHead.ulDataLen > PICTURE_BUF_SIZE) {
    ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s buffer data size %lu is too long.",
           READ_NAME, CPortTag(m_ulPortID).getText(),
           static_cast<unsigned long>(stHead.ulDataLen));
    return SRC_ERR_NO_PACKET;
  }
  copyPicture(m_pcPictureBuf, stHead.pcData, stHead.ulDataLen);
  m_ulPictureLen = stHead.ulDataLen;
  m_ulPictureOffset = 0;
  m_bPictureDone = 0;
  m_bNewPicture = 1;
  stHead.bFull = 0;
  shiftPictureQueue();
  return SRC_ERR_NO_PACKET;
}
