// The packets as the host receives them: header bytes, payload sizes for
// each capacity, first/last flags, packet index and picture sequence.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

tagImagePacketHead headOf(const std::string& strPacket) {
  tagImagePacketHead stHead;
  memcpy(&stHead, strPacket.data(), sizeof(stHead));
  return stHead;
}

std::string headHex(const std::string& strPacket) { return formatHeadHex(headOf(strPacket)); }

// Reads out everything and returns each packet as written.
std::vector<std::string> readAllPackets(zqtest::CPictureReader& oReader) {
  std::vector<std::string> vecPackets;
  uint32_t ulIdle = 0;
  while (ulIdle < 4) {
    if (oReader.readOnce() == SRC_OK) {
      vecPackets.push_back(oReader.lastPacket());
      ulIdle = 0;
    } else {
      ++ulIdle;
    }
  }
  return vecPackets;
}

using PacketFormat = FilterTest;

TEST_F(PacketFormat, TheThreeExampleHeadersComeOutByteForByte) {
  // First a 2 MiB fetched picture (sequence 1), then a 1-byte pushed one
  // (sequence 2): the URL goes ahead of the queue.
  zqtest::CHttpTestServer& oServer = server();
  push(std::string(1, 'z'));
  m_pFilter->setLocalAddr(oServer.url("/bytes/2097152"), 0);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  const std::vector<std::string> vecPackets = readAllPackets(oReader);

  ASSERT_EQ(vecPackets.size(), 1037u + 1u);
  EXPECT_EQ(headHex(vecPackets[0]), "00 00 00 00 00 00 00 00 02 06 00 00 00 07 E8 07 01 00 00 00");
  EXPECT_EQ(headHex(vecPackets[1036]), "00 00 00 00 00 00 00 00 80 06 0C 04 00 07 20 01 01 00 00 00");
  EXPECT_EQ(headHex(vecPackets[1037]), "00 00 00 00 00 00 00 00 82 06 00 00 00 07 01 00 02 00 00 00");
  for (const std::string& strPacket : vecPackets) {
    EXPECT_EQ(strPacket.size(), PACKET_HEAD_LEN + headOf(strPacket).payloadLen());
  }
  ASSERT_EQ(oReader.pictures().size(), 2u);
  std::string strExpected(0x200000, '\0');
  for (size_t i = 0; i < strExpected.size(); ++i) strExpected[i] = zqtest::patternByte(i);
  EXPECT_TRUE(oReader.pictures()[0] == strExpected);
  EXPECT_EQ(oReader.pictures()[1], "z");
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// Payload of every packet = the least of what is left, capacity - 20 and
// 2024; every fixed byte in place.
TEST_F(PacketFormat, PayloadsFollowTheCapacity) {
  const uint32_t aulCapacities[] = {21, 22, 120, 2043, 2044, 2045, 65536};
  const std::string strPicture = makePicture(7000, 3);
  uint32_t ulSeq = 0;
  for (uint32_t ulCapacity : aulCapacities) {
    SCOPED_TRACE("capacity " + std::to_string(ulCapacity));
    push(strPicture);
    zqtest::CPictureReader oReader(m_pFilter, ulCapacity, ulSeq + 1);
    const std::vector<std::string> vecPackets = readAllPackets(oReader);
    ++ulSeq;
    const uint32_t ulRoom = std::min<uint32_t>(ulCapacity - PACKET_HEAD_LEN, MAX_PACKET_PAYLOAD);
    const size_t uWant = (strPicture.size() + ulRoom - 1) / ulRoom;
    ASSERT_EQ(vecPackets.size(), uWant);
    size_t uLeft = strPicture.size();
    for (size_t i = 0; i < vecPackets.size(); ++i) {
      const tagImagePacketHead stHead = headOf(vecPackets[i]);
      const uint8_t* pucBytes = reinterpret_cast<const uint8_t*>(vecPackets[i].data());
      EXPECT_EQ(stHead.payloadLen(), std::min<size_t>(uLeft, ulRoom));
      uLeft -= stHead.payloadLen();
      for (int b = 0; b < 8; ++b) EXPECT_EQ(pucBytes[b], 0);
      const uint8_t ucFlags = static_cast<uint8_t>((i == 0 ? 0x02 : 0) | (uLeft == 0 ? 0x80 : 0));
      EXPECT_EQ(pucBytes[8], ucFlags) << "packet " << i;
      EXPECT_EQ(pucBytes[9], 0x06);
      EXPECT_EQ(stHead.packetIndex(), i);
      EXPECT_EQ(pucBytes[12], 0);
      EXPECT_EQ(pucBytes[13], 0x07);
      EXPECT_EQ(stHead.pictureSeq(), ulSeq);
    }
    ASSERT_EQ(oReader.pictures().size(), 1u);
    EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[0], strPicture));
    EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
  }
}

// Flag byte 8 and payload of each packet at full capacity, by picture size.
TEST_F(PacketFormat, PictureSizesAroundOnePacket) {
  struct tagCase {
    uint32_t ulSize;
    std::vector<std::pair<uint8_t, uint16_t>> vecPackets;  // byte 8, payload
  };
  const tagCase astCases[] = {
      {1, {{0x82, 1}}},
      {2023, {{0x82, 2023}}},
      {2024, {{0x82, 2024}}},
      {2025, {{0x02, 2024}, {0x80, 1}}},
      {4048, {{0x02, 2024}, {0x80, 2024}}},
      {4049, {{0x02, 2024}, {0x00, 2024}, {0x80, 1}}},
  };
  uint32_t ulSeq = 0;
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE("picture of " + std::to_string(stCase.ulSize) + " bytes");
    const std::string strPicture = makePicture(stCase.ulSize, stCase.ulSize);
    push(strPicture);
    zqtest::CPictureReader oReader(m_pFilter, 4096, ++ulSeq);
    const std::vector<std::string> vecPackets = readAllPackets(oReader);
    ASSERT_EQ(vecPackets.size(), stCase.vecPackets.size());
    for (size_t i = 0; i < vecPackets.size(); ++i) {
      const tagImagePacketHead stHead = headOf(vecPackets[i]);
      EXPECT_EQ(stHead.ucFlags, stCase.vecPackets[i].first) << "packet " << i;
      EXPECT_EQ(stHead.payloadLen(), stCase.vecPackets[i].second) << "packet " << i;
      EXPECT_EQ(stHead.packetIndex(), i);
      EXPECT_EQ(vecPackets[i].size(), PACKET_HEAD_LEN + stCase.vecPackets[i].second);
    }
    ASSERT_EQ(oReader.pictures().size(), 1u);
    EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[0], strPicture));
  }
}

TEST_F(PacketFormat, SequenceNumbersGoOnAcrossCloseAndOpen) {
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  for (uint32_t ulRound = 0; ulRound < 3; ++ulRound) {
    push(makePicture(3000, ulRound));
    push(makePicture(10, ulRound + 100));
    ASSERT_TRUE(oReader.readPictures(2, 100));
    m_pFilter->closeDestSource();
    ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);
  }
  EXPECT_EQ(oReader.sequences(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// With 1-byte payloads a picture of more than 65536 bytes needs more than
// 65536 packets: the index wraps to 0 and the packet is not a first one.
TEST_F(PacketFormat, PacketIndexWrapsWithinOnePicture) {
  const std::string strPicture = makePicture(65536 + 10, 9);
  push(strPicture);
  zqtest::CPictureReader oReader(m_pFilter, 21, 1);
  std::vector<std::string> vecHeads;
  while (oReader.readOnce() != SRC_OK) {
  }
  do {
    vecHeads.push_back(oReader.lastPacket().substr(0, PACKET_HEAD_LEN));
  } while (oReader.readOnce() == SRC_OK);
  ASSERT_EQ(vecHeads.size(), strPicture.size());
  EXPECT_EQ(headOf(vecHeads[65535]).packetIndex(), 65535);
  const tagImagePacketHead stWrapped = headOf(vecHeads[65536]);
  EXPECT_EQ(stWrapped.packetIndex(), 0);
  EXPECT_EQ(stWrapped.ucFlags, 0x00);
  EXPECT_EQ(headOf(vecHeads.back()).packetIndex(), 9);
  EXPECT_EQ(headOf(vecHeads.back()).ucFlags, 0x80);
  ASSERT_EQ(oReader.pictures().size(), 1u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[0], strPicture));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// An unusable host buffer is refused with its line, the descriptor stays as
// it was (the reader checks that on every call), and the picture being cut
// goes on unharmed.
TEST_F(PacketFormat, UnusableHostBufferIsRefusedMidPicture) {
  const std::string strPicture = makePicture(5000, 4);
  push(strPicture);
  zqtest::CPictureReader oReader(m_pFilter, 2044, 1);
  ASSERT_EQ(oReader.readOnce(), SRC_ERR_NO_PACKET);  // loads
  ASSERT_EQ(oReader.readOnce(), SRC_OK);             // first packet

  char acBuffer[64];
  struct tagCase {
    char* pcAddr;
    uint32_t ulLen;
  };
  // 0xFFFFFFFF: lengths print as unsigned numbers, the same in a 32-bit
  // and a 64-bit build.
  const tagCase astCases[] = {{nullptr, 2044}, {nullptr, 0},  {nullptr, 0xFFFFFFFFu},
                              {acBuffer, 20},  {acBuffer, 0}, {acBuffer, 1}};
  for (const tagCase& stCase : astCases) {
    m_oLog.clear();
    CDataPacket stPacket;
    memset(&stPacket, 0x33, sizeof(stPacket));
    stPacket.setBufferAddr(stCase.pcAddr);
    stPacket.setBufferLen(stCase.ulLen);
    CDataPacket stBefore;
    memcpy(&stBefore, &stPacket, sizeof(stPacket));
    EXPECT_EQ(m_pFilter->readDataPacket(&stPacket), SRC_ERR_INVALID_PARAM);
    EXPECT_EQ(memcmp(&stBefore, &stPacket, sizeof(stPacket)), 0);
    char acAddr[32];
    snprintf(acAddr, sizeof(acAddr), "%x",
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(stCase.pcAddr)));
    pictest::expectOneLine(
        m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "zq_image_source",
                 "[%s] %s invalid input buffer [BufferAddress: 0x%x BufferLen: %lu].",
                 "[CImageSource::readDataPacket] " + pictest::portTag(m_ulPort) +
                     " invalid input buffer [BufferAddress: 0x" + acAddr +
                     " BufferLen: " + std::to_string(stCase.ulLen) + "]."});
  }
  // Capacity 21 is the smallest usable: one payload byte.
  oReader.setCapacity(21);
  ASSERT_EQ(oReader.readOnce(), SRC_OK);
  EXPECT_EQ(oReader.lastPacket().size(), 21u);
  oReader.setCapacity(2044);
  oReader.drain();
  ASSERT_EQ(oReader.pictures().size(), 1u);
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures()[0], strPicture));
  EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
}

// A host may declare far more room than a packet needs. With capacities up
// to 0xFFFFFFFF no length or offset may wrap in 32 bits: every packet is a
// full one of at most 2044 bytes, and not one byte lands past it, which the
// unreadable page right after the 2044-byte buffer proves.
TEST_F(PacketFormat, HugeCapacitiesGiveFullPacketsWithinTheBuffer) {
  const size_t uPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* pMap = mmap(nullptr, 2 * uPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pMap, MAP_FAILED);
  char* const pcGuard = static_cast<char*>(pMap) + uPage;
  ASSERT_EQ(mprotect(pcGuard, uPage, PROT_NONE), 0);
  char* const pcBuffer = pcGuard - (PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD);

  const uint32_t aulCapacities[] = {0xFFFFFFFFu, 0xFFFFFFEBu, 0x80000014u, 0x80000000u,
                                    0x7FFFFFFFu, 2045u};
  // The largest picture a push accepts, 0x1FFFFF bytes: 1036 full packets
  // and one of 287 bytes.
  const std::string strPicture = makePicture(PICTURE_BUF_SIZE - 1, 9);
  uint32_t ulSeq = 0;
  for (uint32_t ulCapacity : aulCapacities) {
    SCOPED_TRACE("capacity " + std::to_string(ulCapacity));
    push(strPicture);
    ++ulSeq;
    std::string strOut;
    uint32_t ulPackets = 0;
    uint32_t ulIdle = 0;
    while (ulIdle < 4) {
      CDataPacket stPacket;
      stPacket.setBufferAddr(pcBuffer);
      stPacket.setBufferLen(ulCapacity);
      if (m_pFilter->readDataPacket(&stPacket) != SRC_OK) {
        EXPECT_EQ(stPacket.getBufferLen(), ulCapacity);
        ++ulIdle;
        continue;
      }
      ulIdle = 0;
      const tagImagePacketHead stHead = headOf(std::string(pcBuffer, PACKET_HEAD_LEN));
      const uint32_t ulWant = std::min<uint32_t>(
          MAX_PACKET_PAYLOAD, static_cast<uint32_t>(strPicture.size() - strOut.size()));
      ASSERT_EQ(stHead.payloadLen(), ulWant) << "packet " << ulPackets;
      ASSERT_EQ(stPacket.getBufferLen(), PACKET_HEAD_LEN + ulWant);
      EXPECT_EQ(stHead.packetIndex(), ulPackets);
      EXPECT_EQ(stHead.pictureSeq(), ulSeq);
      strOut.append(pcBuffer + PACKET_HEAD_LEN, ulWant);
      ++ulPackets;
    }
    EXPECT_EQ(ulPackets, 1037u);
    EXPECT_TRUE(zqtest::samePicture(strOut, strPicture));
  }
  munmap(pMap, 2 * uPage);
}

}  // namespace
