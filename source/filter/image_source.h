// CImageSource: the filter of one port. It implements both host interfaces,
// takes pictures pushed into a 16-slot queue and pictures fetched from a
// URL, and cuts the current picture into packets for readDataPacket.
//
// Locking: m_oMutex guards the URL, the current picture, the header template
// and the queue; setLocalAddr, readDataPacket and sendDataPacket take it.
// readDataPacket holds it through a whole HTTP transfer, so a push or URL
// that comes meanwhile waits for the transfer's end; its 15 ms idle wait
// runs with the mutex released. Construction, destruction, openDestSource, closeDestSource,
// getFilterName and the reserved slots take no lock: the host never runs
// them while another call on the same filter runs.
//
// Ownership: the filter owns its HTTP handle, its picture buffer and every
// slot's storage, all from ZELT_malloc; the host only ever gets copies.
#ifndef ZQ_SOURCE_IMAGE_SOURCE_H_
#define ZQ_SOURCE_IMAGE_SOURCE_H_

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>
#include <stdint.h>

#include <string>

#include "fetch/http_connection_svr.h"
#include "text/port_tag.h"
#include "text/url_reading.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

// One queue slot. Its picture starts at the block's start, unless a copy
// from a near page offset placed it further in (placeInSlot).
struct tagPictureSlot {
  char* pcData;           // where the picture goes, null when the slot has no storage
  uint32_t ulBufSize;     // bytes from pcData to the block's end
  uint32_t ulDataLen;     // length of the picture held, while bFull
  uint32_t bFull;         // 1 while the slot holds a picture not yet taken
  uint32_t ulDataOffset;  // bytes from the block's start to pcData
};

class CImageSource : public CISourceFilter, public CIMediaOperate {
 public:
  CImageSource(uint32_t ulPortID, const std::string& strFilterName);
  ~CImageSource() override;

  CImageSource(const CImageSource&) = delete;
  CImageSource& operator=(const CImageSource&) = delete;

  // CISourceFilter
  uint32_t reservedControl(uint32_t) override { return 0; }
  void closeDestSource() override;
  void setLocalAddr(const std::string& strUrl, uint32_t ulReserved) override;
  void reservedSetParam(uint32_t, uint32_t) override {}
  uint32_t openDestSource() override;
  uint32_t readDataPacket(CDataPacket* pPacket) override;
  uint32_t sendDataPacket(const char* pcDataBuffer, uint32_t ulBufferLenth,
                          uint32_t ulReserved) override;
  std::string getFilterName() override { return m_strFilterName; }

  // CIMediaOperate: reserved by the host, answered with stubs.
  uint32_t reservedOperate1(uint32_t) override { return 0; }
  uint32_t reservedOperate2(uint32_t) override { return 0; }
  uint32_t reservedOperate3(uint32_t) override { return 0; }
  uint32_t reservedOperate4(uint32_t) override { return 0; }
  uint32_t reservedOperate5(uint32_t) override { return 0; }
  uint32_t reservedOperate6(uint32_t) override { return 0; }
  void reservedNotify7(uint32_t) override {}
  uint32_t reservedQuery8() override { return 0; }
  uint32_t reservedQuery9() override { return 0; }
  uint32_t reservedOperate10(uint32_t) override { return 0; }
  void reservedNotify11(uint32_t) override {}

 private:
  // Gives back the HTTP handle, the picture buffer and all slot storage and
  // ends the current picture. Shared by closeDestSource and the destructor.
  void releaseResource();

  // Writes one packet of ulPayload bytes from ulOffset of the current
  // picture into the descriptor's buffer, and its length into the
  // descriptor. Caller holds m_oMutex.
  void copyPacket(CDataPacket* pPacket, uint32_t ulOffset, uint32_t ulPayload);
  // copyPacket for the picture's last packet, which takes all bytes left.
  // Caller holds m_oMutex and hands it over: it is released on return.
  uint32_t cutLastPacket(CDataPacket* pPacket);
  // Makes the first ulLen bytes of the picture buffer the current picture
  // and readies the header template for its first packet.
  void startPicture(uint32_t ulLen);
  // Ends the current picture: nothing is left to cut.
  void endPicture();

  // The line of a failed ZELT_malloc in operation pcOperation, with the
  // platform's error number; called right after the failure.
  void logNoMemory(const char* pcOperation) const;

  // Queues the picture in stSlot, which has storage for it, and moves the
  // write index on. Caller holds m_oMutex.
  void fillSlot(tagPictureSlot& stSlot, const char* pcDataBuffer, uint32_t ulBufferLenth);
  // fillSlot's copy when slot ulSlot lies a few bytes after the picture,
  // modulo a page: moves pcData inside the block, when the block has room,
  // to where neither this copy nor the loading copy is slowed, and copies
  // in pieces otherwise (picture_copy.h).
  void placeInSlot(uint32_t ulSlot, const char* pcDataBuffer, uint32_t ulBufferLenth);
  // sendDataPacket when stSlot is full or lacks storage for the picture: a
  // dropped picture, or new storage of exactly the picture's length. Caller
  // holds m_oMutex and hands it over: it is released on return.
  uint32_t sendDataPacketRarely(tagPictureSlot& stSlot, const char* pcDataBuffer,
                                uint32_t ulBufferLenth);

  // After slot 0 was taken: moves the queued pictures one slot toward the
  // head and parks slot 0's storage in the first free slot. Caller holds
  // m_oMutex. Inline: with one picture queued at a time, slot 0 keeps its
  // storage and only the write index goes back to it.
  void shiftPictureQueue() {
    if (__builtin_expect(m_astQueue[1].bFull == 0, 1)) {
      m_ulWriteIndex = 0;
      return;
    }
    moveQueueUp();
  }
  // shiftPictureQueue when slot 1 holds a picture.
  void moveQueueUp();

  // readDataPacket when it cuts no packet: the readiness checks, then one
  // loading step or the idle wait. Caller holds m_oMutex and hands it over:
  // it is released on return, or before the idle wait.
  uint32_t loadNextPicture();

  // readDataPacket's loading steps; each returns SRC_ERR_NO_PACKET. Caller
  // holds m_oMutex.
  uint32_t fetchPicture();
  uint32_t takeQueuedPicture();

  const uint32_t m_ulPortID;
  const std::string m_strFilterName;
  CHttpConnectionSvr m_oHttpConn;
  std::string m_strPictureUrl;
  ACE_Thread_Mutex m_oMutex;
  uint32_t m_bOpened;
  // The header of the current picture's next packet.
  tagImagePacketHead m_stPacketHead;
  // The current picture: the first m_ulPictureLen bytes of m_pcPictureBuf,
  // of which m_ulPictureOffset have been cut. The offset never passes the
  // length; a picture is new while its offset is 0 and done when the offset
  // reaches the length.
  char* m_pcPictureBuf;
  uint32_t m_ulPictureLen;
  uint32_t m_ulPictureOffset;
  tagPictureSlot m_astQueue[PICTURE_QUEUE_SLOTS];
  uint32_t m_ulWriteIndex;
  // The port's tag, made once for every line of the filter, behind the
  // fields of the packet work.
  const CPortTag m_oPortTag;
  // The reading of the URL named last (url_reading.h), which the fetch of
  // m_strPictureUrl and every line about it use; that of "" until a URL is
  // named. Guarded by m_oMutex. Kept in the filter, beside the fields
  // setLocalAddr touches anyway: the same URL again reads no other page.
  CUrlReading m_oNamedUrl;
};

#endif  // ZQ_SOURCE_IMAGE_SOURCE_H_
