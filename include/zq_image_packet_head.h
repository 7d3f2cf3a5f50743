// The 20-byte header in front of every picture packet that readDataPacket
// writes, as it goes over the wire: little-endian multi-byte fields, bit 0
// the least significant bit of a byte.
//
//  byte  0-7  reserved, 0
//  byte  8    bit 1 first packet of a picture, bit 7 last packet; others 0
//  byte  9    bits 0-4 packet code, always 6; bits 5-7 reserved, 0
//  byte 10-11 packet index within the picture, from 0, modulo 65536
//  byte 12    reserved, 0
//  byte 13    head code, always 7
//  byte 14-15 payload length, 1 to 2024
//  byte 16-19 picture sequence number, from 1, modulo 2^32
//
// The record is held as bytes with explicit accessors, not as bitfields, so
// it is byte-exact on every compiler and processor.
#ifndef ZQ_INCLUDE_ZQ_IMAGE_PACKET_HEAD_H_
#define ZQ_INCLUDE_ZQ_IMAGE_PACKET_HEAD_H_

#include <stdint.h>

constexpr uint8_t PACKET_FIRST_MASK = 0x02;  // byte 8, bFirstPacket
constexpr uint8_t PACKET_LAST_MASK = 0x80;   // byte 8, bLastPacket
constexpr uint8_t PACKET_CODE_MASK = 0x1F;   // byte 9, ucPacketCode
constexpr uint8_t PACKET_CODE_IMAGE = 6;
constexpr uint8_t PACKET_HEAD_CODE = 7;

struct tagImagePacketHead {
  uint8_t aucReserved[8];
  uint8_t ucFlags;         // bReserved1, bFirstPacket, ucReserved2/3, bLastPacket
  uint8_t ucCode;          // ucPacketCode, ucReserved4
  uint8_t aucPacketIndex[2];
  uint8_t ucReserved5;
  uint8_t ucHeadCode;
  uint8_t aucPayloadLen[2];
  uint8_t aucPictureSeq[4];

  bool isFirstPacket() const { return (ucFlags & PACKET_FIRST_MASK) != 0; }
  bool isLastPacket() const { return (ucFlags & PACKET_LAST_MASK) != 0; }
  uint8_t packetCode() const { return ucCode & PACKET_CODE_MASK; }
  uint16_t packetIndex() const { return readLe16(aucPacketIndex); }
  uint16_t payloadLen() const { return readLe16(aucPayloadLen); }
  uint32_t pictureSeq() const {
    return static_cast<uint32_t>(aucPictureSeq[0]) |
           static_cast<uint32_t>(aucPictureSeq[1]) << 8 |
           static_cast<uint32_t>(aucPictureSeq[2]) << 16 |
           static_cast<uint32_t>(aucPictureSeq[3]) << 24;
  }

  void setFirstPacket(bool bFirst) { setFlag(PACKET_FIRST_MASK, bFirst); }
  void setLastPacket(bool bLast) { setFlag(PACKET_LAST_MASK, bLast); }
  void setPacketCode(uint8_t ucPacketCode) {
    ucCode = static_cast<uint8_t>((ucCode & ~PACKET_CODE_MASK) |
                                  (ucPacketCode & PACKET_CODE_MASK));
  }
  void setPacketIndex(uint16_t usIndex) { writeLe16(aucPacketIndex, usIndex); }
  void setPayloadLen(uint16_t usLen) { writeLe16(aucPayloadLen, usLen); }
  void setPictureSeq(uint32_t ulSeq) {
    aucPictureSeq[0] = static_cast<uint8_t>(ulSeq);
    aucPictureSeq[1] = static_cast<uint8_t>(ulSeq >> 8);
    aucPictureSeq[2] = static_cast<uint8_t>(ulSeq >> 16);
    aucPictureSeq[3] = static_cast<uint8_t>(ulSeq >> 24);
  }

 private:
  static uint16_t readLe16(const uint8_t* pucBytes) {
    return static_cast<uint16_t>(pucBytes[0] | pucBytes[1] << 8);
  }
  static void writeLe16(uint8_t* pucBytes, uint16_t usValue) {
    pucBytes[0] = static_cast<uint8_t>(usValue);
    pucBytes[1] = static_cast<uint8_t>(usValue >> 8);
  }
  void setFlag(uint8_t ucMask, bool bOn) {
    ucFlags = static_cast<uint8_t>(bOn ? (ucFlags | ucMask) : (ucFlags & ~ucMask));
  }
};

static_assert(sizeof(tagImagePacketHead) == 20, "the header has no gaps");

#endif  // ZQ_INCLUDE_ZQ_IMAGE_PACKET_HEAD_H_
