// CImageSource: readDataPacket and the packetiser.
//
// Each call does one piece of work, in this precedence: cut the next packet
// of the current picture; else fetch the named URL; else load the oldest
// queued picture; else wait 15 ms. Only cutting returns SRC_OK.
#include <stdint.h>

#include <algorithm>

#include "image_source.h"
#include "text/module_log.h"
#include "picture_copy.h"
#include "text/port_tag.h"
#include "text/url_reading.h"
#include "zelt_platform.h"

namespace {

constexpr const char* READ_NAME = "CImageSource::readDataPacket";
// An idle call waits this long, so that a host polling in a tight loop does
// not spin.
constexpr uint32_t IDLE_WAIT_MS = 15;

// The log lines of refused calls, kept out of line: the packet path then
// needs no port tag on its stack frame and no clean-up code around it.
__attribute__((noinline, cold)) void logInvalidBuffer(const CPortTag& oTag,
                                                      const CDataPacket* pPacket) {
  // The format has %x: the address is shown as the 32-bit value it is in
  // the host's 32-bit process. The length is unsigned: a signed conversion
  // printed 0xFFFFFFFF as -1 where long has 32 bits.
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
         "[%s] %s invalid input buffer [BufferAddress: 0x%x BufferLen: %lu].", READ_NAME,
         oTag.getText(),
         static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pPacket->getBufferAddr())),
         static_cast<unsigned long>(pPacket->getBufferLen()));
}

__attribute__((noinline, cold)) void logNotReady(tagZqLogLevel enLevel, const CPortTag& oTag) {
  ZQ_LOG(enLevel, SRC_ERR_INVALID_PARAM, "[%s] %s invalid parameter.", READ_NAME,
         oTag.getText());
}

__attribute__((noinline, cold)) void logTooLong(const CPortTag& oTag, uint32_t ulDataLen) {
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s buffer data size %lu is too long.",
         READ_NAME, oTag.getText(), static_cast<unsigned long>(ulDataLen));
}

}  // namespace

// A picture of ulLen bytes is now in the picture buffer. The header
// template goes ahead of it: when the picture has bytes, the template gets
// its first packet's flag, index 0 and the next sequence number. Each packet
// then only sets its payload length before the copies and moves flag and
// index on after them, and the first packet needs no test of its own.
void CImageSource::startPicture(uint32_t ulLen) {
  m_ulPictureLen = ulLen;
  m_ulPictureOffset = 0;
  // An empty picture yields no packet, so it takes no sequence number.
  if (ulLen == 0) return;
  // Bytes 8 to 11 written whole: the first packet's flag, the code (its
  // reserved bits are 0) and index 0.
  m_stPacketHead.ucFlags = PACKET_FIRST_MASK;
  m_stPacketHead.ucCode = PACKET_CODE_IMAGE;
  m_stPacketHead.setPacketIndex(0);
  m_stPacketHead.setPictureSeq(m_stPacketHead.pictureSeq() + 1);
}

void CImageSource::endPicture() {
  // A picture that was loaded but never cut gives its sequence number back:
  // numbers go to the pictures that reach the host, and only to them.
  if (m_ulPictureOffset == 0 && m_ulPictureLen != 0) {
    m_stPacketHead.setPictureSeq(m_stPacketHead.pictureSeq() - 1);
  }
  m_ulPictureLen = 0;
  m_ulPictureOffset = 0;
}

// The copies go payload first: the header's source is the filter's own
// template, so after the first call only the filter and the descriptor have
// to be kept, and the buffer's address is read from the descriptor again.
inline __attribute__((always_inline)) void CImageSource::copyPacket(CDataPacket* pPacket,
                                                                   uint32_t ulOffset,
                                                                   uint32_t ulPayload) {
  m_stPacketHead.setPayloadLen(static_cast<uint16_t>(ulPayload));
  m_ulPictureOffset += ulPayload;
  pPacket->setBufferLen(ulPayload + PACKET_HEAD_LEN);
  ZELT_memcpy(pPacket->getBufferAddr() + PACKET_HEAD_LEN, m_pcPictureBuf + ulOffset, ulPayload);
  ZELT_memcpy(pPacket->getBufferAddr(), &m_stPacketHead, PACKET_HEAD_LEN);
}

// A picture's last packet takes all bytes left. Out of line: once per
// picture. The template's flag and index stay as they are: the next packet
// is the first of a picture not loaded yet, and loading it sets both.
__attribute__((noinline)) uint32_t CImageSource::cutLastPacket(CDataPacket* pPacket) {
  // Owns the lock that readDataPacket took (no acquiring here).
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex, true, 1);
  m_stPacketHead.ucFlags = static_cast<uint8_t>(m_stPacketHead.ucFlags | PACKET_LAST_MASK);
  copyPacket(pPacket, m_ulPictureOffset, m_ulPictureLen - m_ulPictureOffset);
  return SRC_OK;
}

// The descriptor's fields are read where they are needed rather than kept
// in locals: nothing of them then has to survive the lock call, and the
// checks compare straight from memory.
uint32_t CImageSource::readDataPacket(CDataPacket* pPacket) {
  if (__builtin_expect(pPacket->getBufferAddr() == nullptr ||
                           pPacket->getBufferLen() <= PACKET_HEAD_LEN,
                       0)) {
    logInvalidBuffer(m_oPortTag, pPacket);
    return SRC_ERR_INVALID_PARAM;
  }
  // The readiness checks run under the lock: sendDataPacket changes slot 0's
  // storage concurrently.
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex);
  if (!oGuard.locked()) return SRC_ERR_NO_PACKET;
  // The offset never passes the length, so bytes are left exactly when the
  // difference is not 0. While they are, the filter is open (closing ends
  // the picture) and so has its picture buffer: the other readiness check
  // cannot fail, and only slot 0's storage is looked at.
  const uint32_t ulOffset = m_ulPictureOffset;
  const uint32_t ulRemain = m_ulPictureLen - ulOffset;
  if (__builtin_expect(ulRemain == 0 || m_astQueue[0].pcData == nullptr, 0)) {
    // loadNextPicture takes the lock over and releases it itself, so that
    // this function keeps no result across the release.
    oGuard.disown();
    return loadNextPicture();
  }
  // The payload is the least of the bytes left, the room behind the header
  // and 2024; the packet is the last exactly when it takes all bytes left.
  const uint32_t ulPayload =
      std::min(pPacket->getBufferLen(), PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD) - PACKET_HEAD_LEN;
  if (__builtin_expect(ulRemain <= ulPayload, 0)) {
    // Handed over like the lock of loadNextPicture.
    oGuard.disown();
    return cutLastPacket(pPacket);
  }
  copyPacket(pPacket, ulOffset, ulPayload);
  // Flag and index move on after the header copy, so that the next
  // packet's header copy does not read bytes written just before it. Byte
  // 8 holds only the first and last flags; its other bits are cleared with
  // the template and never set, so the byte is written whole.
  m_stPacketHead.ucFlags = 0;
  m_stPacketHead.setPacketIndex(static_cast<uint16_t>(m_stPacketHead.packetIndex() + 1));
  return SRC_OK;
}

// readDataPacket when it cuts no packet: the readiness checks in their
// order, then the URL, the queue or the idle wait. When both checks pass,
// nothing is left to cut. Out of line: once per picture.
__attribute__((noinline)) uint32_t CImageSource::loadNextPicture() {
  // Owns the lock that readDataPacket took (no acquiring here).
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex, true, 1);
  if (m_pcPictureBuf == nullptr) {
    logNotReady(LOG_LEVEL_ERROR, m_oPortTag);
    return SRC_ERR_INVALID_PARAM;
  }
  if (m_astQueue[0].pcData == nullptr) {
    logNotReady(LOG_LEVEL_DEBUG, m_oPortTag);
    return SRC_ERR_INVALID_PARAM;
  }
  // The URL's text is not empty (ZELT_strlen would not be 0): its first
  // character tells as much, without a call on every loading or idle call.
  if (m_strPictureUrl.c_str()[0] != '\0') return fetchPicture();
  if (m_astQueue[0].bFull == 1) return takeQueuedPicture();
  // The wait runs unlocked. The mutex is not fair: held through the wait, a
  // host that polls in a tight loop takes it again before a waiting push or
  // setLocalAddr wakes up, and can hold that call back for as long as it
  // polls.
  oGuard.release();
  ZELT_msleep(IDLE_WAIT_MS);
  return SRC_ERR_NO_PACKET;
}

// Out of line, like takeQueuedPicture: once per picture, not per packet.
__attribute__((noinline)) uint32_t CImageSource::fetchPicture() {
  m_ulPictureLen = PICTURE_BUF_SIZE;
  // The reading setLocalAddr made of the URL (it names m_strPictureUrl
  // whenever that is set; read again only if a reading ran out of memory).
  if (!m_oNamedUrl.holds(m_strPictureUrl)) m_oNamedUrl = CUrlReading(m_strPictureUrl);
  const CUrlReading& oUrl = m_oNamedUrl;
  const uint32_t ulResult = m_oHttpConn.getPicture(oUrl, m_pcPictureBuf, m_ulPictureLen);
  if (ulResult != SRC_OK) {
    ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s failed to get one picture from %s.",
           READ_NAME, m_oPortTag.getText(), oUrl.getText());
    m_strPictureUrl.clear();
    // No picture came: leave nothing to cut from the unfilled buffer. No
    // picture was started either, so no sequence number is given back.
    m_ulPictureLen = 0;
    m_ulPictureOffset = 0;
    return SRC_ERR_NO_PACKET;
  }
  m_strPictureUrl.clear();
  startPicture(m_ulPictureLen);
  return SRC_ERR_NO_PACKET;
}

// Inline in loadNextPicture, the one caller: a one-packet picture's work is
// mostly this function's, and it then needs no frame of its own. The
// picture is started and the head slot emptied before the copy, and the
// queue is shifted after it, so that only the filter is kept across the
// copy: nothing sees the picture or the slot before the lock is released.
inline __attribute__((always_inline)) uint32_t CImageSource::takeQueuedPicture() {
  const uint32_t ulLen = m_astQueue[0].ulDataLen;
  if (__builtin_expect(ulLen > PICTURE_BUF_SIZE, 0)) {
    logTooLong(m_oPortTag, ulLen);
    return SRC_ERR_NO_PACKET;
  }
  startPicture(ulLen);
  m_astQueue[0].bFull = 0;
  copyPicture(m_pcPictureBuf, m_astQueue[0].pcData, ulLen);
  shiftPictureQueue();
  return SRC_ERR_NO_PACKET;
}
