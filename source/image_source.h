// CImageSource: the filter of one port. It implements both host interfaces,
// takes pictures pushed into a 16-slot queue and pictures fetched from a
// URL, and cuts the current picture into packets for readDataPacket.
//
// Locking: m_oMutex guards the URL, the current picture, the header template
// and the queue; setLocalAddr, readDataPacket and sendDataPacket take it.
// readDataPacket holds it through a whole HTTP transfer and through its 15 ms
// idle wait. Construction, destruction, openDestSource, closeDestSource,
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

#include "http_connection_svr.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

// One queue slot.
struct tagPictureSlot {
  char* pcData;        // storage, null when the slot has none
  uint32_t ulBufSize;  // capacity of pcData
  uint32_t ulDataLen;  // length of the picture held, while bFull
  uint32_t bFull;      // 1 while the slot holds a picture not yet taken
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

  // Cuts one packet of at most ulCapacity bytes (above 20) from the current
  // picture, which has bytes left, into pcPacket, the descriptor's buffer;
  // the descriptor's buffer length receives the packet's length. Caller
  // holds m_oMutex.
  void cutPacket(char* pcPacket, uint32_t ulCapacity, CDataPacket* pPacket);
  // cutPacket's steps for the first packet of a picture.
  void startPicture();

  // After slot 0 was taken: moves the queued pictures one slot toward the
  // head and parks slot 0's storage in the first free slot. Caller holds
  // m_oMutex.
  void shiftPictureQueue();

  // readDataPacket when it cuts no packet: the readiness checks, then one
  // loading step or the idle wait. Caller holds m_oMutex.
  uint32_t loadNextPicture();

  // readDataPacket's loading steps; each returns SRC_ERR_NO_PACKET. Caller
  // holds m_oMutex.
  uint32_t fetchPicture();
  uint32_t takeQueuedPicture();

  // The packet path's test, under the lock: the current picture has bytes
  // left, and slot 0 has storage. While a picture has bytes left the filter
  // is open (closing ends the picture), so its picture buffer exists and
  // the other readiness check cannot fail. m_bPictureDone need not be
  // looked at: it is 1 only while the offset is not below the length.
  bool canCut() const {
    return m_ulPictureOffset < m_ulPictureLen && m_astQueue[0].pcData != nullptr;
  }

  const uint32_t m_ulPortID;
  const std::string m_strFilterName;
  CHttpConnectionSvr m_oHttpConn;
  std::string m_strPictureUrl;
  ACE_Thread_Mutex m_oMutex;
  uint32_t m_bOpened;
  tagImagePacketHead m_stPacketHead;
  uint32_t m_bNewPicture;
  uint32_t m_bPictureDone;
  char* m_pcPictureBuf;
  uint32_t m_ulPictureLen;
  uint32_t m_ulPictureOffset;
  tagPictureSlot m_astQueue[PICTURE_QUEUE_SLOTS];
  uint32_t m_ulWriteIndex;
};

#endif  // ZQ_SOURCE_IMAGE_SOURCE_H_
