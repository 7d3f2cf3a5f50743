// CImageSource: readDataPacket and the packetiser.
//
// Each call does one piece of work, in this precedence: cut the next packet
// of the current picture; else fetch the named URL; else load the oldest
// queued picture; else wait 15 ms. Only cutting returns SRC_OK.
#include <stdint.h>

#include "image_source.h"
#include "loggable_url.h"
#include "module_log.h"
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
inline __attribute__((always_inline)) void CImageSource::packDataPacket(const char* pcPicture,
                                                                       uint32_t ulRemain,
                                                                       char* pcPacket,
                                                                       uint32_t* pulLength) {
  if (m_bNewPicture == 1) {
    m_stPacketHead.setFirstPacket(true);
    m_stPacketHead.setPacketIndex(0);
    m_stPacketHead.setPictureSeq(m_stPacketHead.pictureSeq() + 1);
    m_ulPictureOffset = 0;
    m_bNewPicture = 0;
  } else {
    m_stPacketHead.setFirstPacket(false);
    m_stPacketHead.setPacketIndex(static_cast<uint16_t>(m_stPacketHead.packetIndex() + 1));
  }

  const uint32_t ulRoom = *pulLength - PACKET_HEAD_LEN;
  uint32_t ulPayload = ulRemain;
  bool bLast = true;
  if (ulRemain > ulRoom) {
    ulPayload = ulRoom;
    bLast = false;
  }
  if (ulPayload > MAX_PACKET_PAYLOAD) {
    ulPayload = MAX_PACKET_PAYLOAD;
    bLast = false;
  }
  m_bPictureDone = bLast ? 1 : 0;
  m_stPacketHead.setLastPacket(bLast);
  m_stPacketHead.setPayloadLen(static_cast<uint16_t>(ulPayload));
  m_stPacketHead.setPacketCode(PACKET_CODE_IMAGE);

  ZELT_memcpy(pcPacket, &m_stPacketHead, PACKET_HEAD_LEN);
  ZELT_memcpy(pcPacket + PACKET_HEAD_LEN, pcPicture, ulPayload);
  *pulLength = ulPayload + PACKET_HEAD_LEN;
  m_ulPictureOffset += ulPayload;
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
  if (__builtin_expect(m_pcPictureBuf == nullptr, 0)) {
    logNotReady(LOG_LEVEL_ERROR, m_ulPortID);
    return SRC_ERR_INVALID_PARAM;
  }
  if (__builtin_expect(m_astQueue[0].pcData == nullptr, 0)) {
    logNotReady(LOG_LEVEL_DEBUG, m_ulPortID);
    return SRC_ERR_INVALID_PARAM;
  }

  if (__builtin_expect(hasPictureLeft(), 1)) {
    uint32_t ulLength = ulCapacity;
    packDataPacket(m_pcPictureBuf + m_ulPictureOffset, m_ulPictureLen - m_ulPictureOffset,
                   pcBuffer, &ulLength);
    pPacket->setBufferLen(ulLength);
    return SRC_OK;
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
  ZELT_memcpy(m_pcPictureBuf, stHead.pcData, stHead.ulDataLen);
  m_ulPictureLen = stHead.ulDataLen;
  m_ulPictureOffset = 0;
  m_bPictureDone = 0;
  m_bNewPicture = 1;
  stHead.bFull = 0;
  shiftPictureQueue();
  return SRC_ERR_NO_PACKET;
}
