// CImageSource: the picture queue, sendDataPacket and the shift of the
// queue after its head was taken.
//
// With n pictures queued, slots 0..n-1 are full in arrival order and the
// rest are empty; m_ulWriteIndex is n, or 15 when all 16 are full. Storage
// blocks travel with their slot records and are reused, so pushes stop
// allocating once the circulating blocks are as large as the pictures.
#include <stdint.h>

#include "image_source.h"
#include "text/module_log.h"
#include "picture_copy.h"
#include "text/port_tag.h"
#include "zelt_platform.h"

namespace {

constexpr const char* SEND_NAME = "CImageSource::sendDataPacket";

// The log lines, kept out of line like readDataPacket's: the push then
// needs no port tag on its stack frame.
__attribute__((noinline, cold)) void logInvalidPicture(const CPortTag& oTag,
                                                       const char* pcDataBuffer,
                                                       uint32_t ulBufferLenth) {
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
         "[%s] %s invalid input buffer [pcDataBuffer: 0x%x ulBufferLenth: %lu].", SEND_NAME,
         oTag.getText(),
         static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pcDataBuffer)),
         static_cast<unsigned long>(ulBufferLenth));
}

__attribute__((noinline, cold)) void logQueueFull(const CPortTag& oTag) {
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_OK, "[%s] %s the buffer queue is full.", SEND_NAME,
         oTag.getText());
}

}  // namespace

// The slot is marked full and the write index moved on before the copy:
// nothing sees them before the lock is released, and nothing of the slot
// then has to be kept across the copy.
inline __attribute__((always_inline)) void CImageSource::fillSlot(tagPictureSlot& stSlot,
                                                                 const char* pcDataBuffer,
                                                                 uint32_t ulBufferLenth) {
  // stSlot is the slot at the write index; its index, not its address,
  // goes to placeInSlot, which keeps the common push from working the
  // address out ahead.
  const uint32_t ulSlot = m_ulWriteIndex;
  stSlot.ulDataLen = ulBufferLenth;
  stSlot.bFull = 1;
  if (ulSlot < PICTURE_QUEUE_SLOTS - 1) m_ulWriteIndex = ulSlot + 1;
  if (__builtin_expect(zqcopy::copyInPieces(stSlot.pcData, pcDataBuffer, ulBufferLenth), 0)) {
    placeInSlot(ulSlot, pcDataBuffer, ulBufferLenth);
  } else {
    ZELT_memcpy(stSlot.pcData, pcDataBuffer, ulBufferLenth);
  }
}

// Out of line: rare, and the common push then keeps one plain call.
__attribute__((noinline)) void CImageSource::placeInSlot(uint32_t ulSlot, const char* pcDataBuffer,
                                                        uint32_t ulBufferLenth) {
  tagPictureSlot& stSlot = m_astQueue[ulSlot];
  char* const pcBlock = stSlot.pcData - stSlot.ulDataOffset;
  const uint32_t ulBlockSize = stSlot.ulBufSize + stSlot.ulDataOffset;
  uint32_t ulOffset = 0;
  if (!zqcopy::findApartOffset(pcBlock, ulBlockSize, pcDataBuffer, m_pcPictureBuf, ulBufferLenth,
                               ulOffset)) {
    zqcopy::copyPieces(stSlot.pcData, pcDataBuffer, ulBufferLenth);
    return;
  }
  stSlot.pcData = pcBlock + ulOffset;
  stSlot.ulBufSize = ulBlockSize - ulOffset;
  stSlot.ulDataOffset = ulOffset;
  ZELT_memcpy(stSlot.pcData, pcDataBuffer, ulBufferLenth);
}

uint32_t CImageSource::sendDataPacket(const char* pcDataBuffer, uint32_t ulBufferLenth,
                                      uint32_t /*ulReserved*/) {
  if (__builtin_expect(pcDataBuffer == nullptr || ulBufferLenth >= PICTURE_BUF_SIZE, 0)) {
    logInvalidPicture(m_oPortTag, pcDataBuffer, ulBufferLenth);
    return SRC_ERR_INVALID_PARAM;
  }

  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex);
  if (!oGuard.locked()) return SRC_ERR_LOCK_BUSY;

  tagPictureSlot& stSlot = m_astQueue[m_ulWriteIndex];
  if (__builtin_expect(
          stSlot.bFull == 1 || stSlot.pcData == nullptr || stSlot.ulBufSize < ulBufferLenth, 0)) {
    // sendDataPacketRarely takes the lock over and releases it itself, so
    // that this function keeps no result across the release.
    oGuard.disown();
    return sendDataPacketRarely(stSlot, pcDataBuffer, ulBufferLenth);
  }
  fillSlot(stSlot, pcDataBuffer, ulBufferLenth);
  return SRC_OK;
}

// sendDataPacket when the slot at the write index is full or its storage
// is missing or too small. Out of line: rare.
__attribute__((noinline)) uint32_t CImageSource::sendDataPacketRarely(tagPictureSlot& stSlot,
                                                                      const char* pcDataBuffer,
                                                                      uint32_t ulBufferLenth) {
  // Owns the lock that sendDataPacket took (no acquiring here).
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex, true, 1);
  if (stSlot.bFull == 1) {
    // Dropped, yet SRC_OK: hosts treat a full queue as back-pressure, not
    // as an error.
    logQueueFull(m_oPortTag);
    return SRC_OK;
  }
  if (stSlot.pcData != nullptr) {
    // A placed picture leaves less room after pcData than the block has:
    // back to the block's start, which may hold this picture still.
    stSlot.pcData -= stSlot.ulDataOffset;
    stSlot.ulBufSize += stSlot.ulDataOffset;
    stSlot.ulDataOffset = 0;
    if (stSlot.ulBufSize >= ulBufferLenth) {
      fillSlot(stSlot, pcDataBuffer, ulBufferLenth);
      return SRC_OK;
    }
    ZELT_free(reinterpret_cast<void**>(&stSlot.pcData));
  }
  stSlot.pcData = static_cast<char*>(ZELT_malloc(IMAGE_SOURCE_MODULE_ID, ulBufferLenth));
  if (stSlot.pcData == nullptr) {
    logNoMemory(SEND_NAME);
    return SRC_ERR_NO_MEMORY;
  }
  stSlot.ulBufSize = ulBufferLenth;
  fillSlot(stSlot, pcDataBuffer, ulBufferLenth);
  return SRC_OK;
}

// Slot 0 is empty (just taken) and slot 1 full.
void CImageSource::moveQueueUp() {
  const tagPictureSlot stTaken = m_astQueue[0];
  uint32_t i = 0;
  while (i < PICTURE_QUEUE_SLOTS - 1 && m_astQueue[i + 1].bFull == 1) {
    m_astQueue[i] = m_astQueue[i + 1];
    ++i;
  }
  m_ulWriteIndex = i;
  m_astQueue[i] = stTaken;
}
