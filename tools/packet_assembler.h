// Reassembles pictures from the packets of one filter using the headers
// alone, and reports every broken rule of the stream: a missing first
// packet, a gap or repeat in the packet index, a sequence jump, a payload
// length that disagrees with the packet, a wrong fixed byte.
//
// Used by the host program and by the tests; one assembler per filter, not
// thread-safe.
#ifndef ZQ_TOOLS_PACKET_ASSEMBLER_H_
#define ZQ_TOOLS_PACKET_ASSEMBLER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "zq_image_packet_head.h"

class CPacketAssembler {
 public:
  enum class Feed { kPartial, kPicture, kError };

  // ulFirstSeq is the sequence number the first picture must carry; 0
  // accepts any (a filter that has delivered pictures before).
  explicit CPacketAssembler(uint32_t ulFirstSeq = 1);

  // One packet as readDataPacket wrote it. kPicture when it completed a
  // picture (see picture()), kError when it broke a rule (see lastError());
  // after an error the assembler waits for the next first packet. A first
  // packet that cuts short an unfinished picture is taken as the start of
  // the next one, and the unfinished picture counts in errorCount().
  Feed feed(const char* pcPacket, uint32_t ulLength);

  const std::string& picture() const { return m_strDone; }
  uint32_t pictureSeq() const { return m_ulDoneSeq; }
  uint32_t picturePackets() const { return m_ulDonePackets; }
  const std::string& lastError() const { return m_strError; }
  // True between a picture's first packet and its last.
  bool inPicture() const { return m_bInPicture; }

  uint64_t packetCount() const { return m_ullPackets; }
  uint64_t pictureCount() const { return m_ullPictures; }
  uint64_t errorCount() const { return m_ullErrors; }

  // The first rule the header breaks, or empty when its fixed fields are
  // right and its payload length matches ulLength.
  static std::string checkHeader(const tagImagePacketHead& stHead, uint32_t ulLength);

 private:
  Feed fail(std::string strError);

  bool m_bInPicture = false;
  bool m_bHaveSeq = false;
  uint32_t m_ulLastSeq = 0;  // sequence of the last picture started
  uint16_t m_usLastIndex = 0;
  uint32_t m_ulPackets = 0;  // packets of the picture being assembled
  std::string m_strBuilding;

  std::string m_strDone;
  uint32_t m_ulDoneSeq = 0;
  uint32_t m_ulDonePackets = 0;
  std::string m_strError;
  uint64_t m_ullPackets = 0;
  uint64_t m_ullPictures = 0;
  uint64_t m_ullErrors = 0;
};

// "00 00 ... 07 E8 07 01 00 00 00": the 20 header bytes in hex.
std::string formatHeadHex(const tagImagePacketHead& stHead);

#endif  // ZQ_TOOLS_PACKET_ASSEMBLER_H_
