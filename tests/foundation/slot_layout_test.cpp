// The binary face of a filter as a host compiled for the same architecture
// sees it: the sizes and offsets of the records that cross the boundary,
// and the virtual slots of both interfaces called by position straight from
// the filter's table, the way a host's own copy of the declarations calls
// them. Holds in the 32-bit and the 64-bit build alike.
#include <elf.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <fstream>
#include <string>

#include "module_loader.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

namespace {

constexpr uint32_t kPort = 4242;

// Descriptor: 24 host bytes, the 32-bit length, the address at its natural
// alignment, 32 host bytes: 64 bytes in a 32-bit host, 72 in a 64-bit one.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a 32- or 64-bit host");
static_assert(offsetof(CDataPacket, m_ulBufferLen) == 24, "");
static_assert(offsetof(CDataPacket, m_pcBufferAddr) == (sizeof(void*) == 4 ? 28 : 32), "");
static_assert(sizeof(CDataPacket) == (sizeof(void*) == 4 ? 64 : 72), "");
// The header is 20 bytes of byte fields: no padding, no alignment demand.
static_assert(sizeof(tagImagePacketHead) == 20, "");
static_assert(alignof(tagImagePacketHead) == 1, "");
static_assert(offsetof(tagImagePacketHead, ucFlags) == 8, "");
static_assert(offsetof(tagImagePacketHead, ucCode) == 9, "");
static_assert(offsetof(tagImagePacketHead, aucPacketIndex) == 10, "");
static_assert(offsetof(tagImagePacketHead, ucReserved5) == 12, "");
static_assert(offsetof(tagImagePacketHead, ucHeadCode) == 13, "");
static_assert(offsetof(tagImagePacketHead, aucPayloadLen) == 14, "");
static_assert(offsetof(tagImagePacketHead, aucPictureSeq) == 16, "");

// The table entry at a position. GCC gives a virtual destructor two entries
// (complete and deleting), so the host's slot n (n >= 1) is entry n + 1.
template <typename PFN, typename T>
PFN slot(T* pObject, size_t uHostSlot) {
  void** ppTable = *reinterpret_cast<void***>(pObject);
  return reinterpret_cast<PFN>(ppTable[uHostSlot + 1]);
}

using PFN_Value = uint32_t (*)(void*, uint32_t);
using PFN_NoArgs = uint32_t (*)(void*);
using PFN_Void = void (*)(void*);
using PFN_VoidValue = void (*)(void*, uint32_t);
using PFN_VoidTwo = void (*)(void*, uint32_t, uint32_t);
using PFN_SetUrl = void (*)(void*, const std::string&, uint32_t);
using PFN_Read = uint32_t (*)(void*, CDataPacket*);
using PFN_Send = uint32_t (*)(void*, const char*, uint32_t, uint32_t);
using PFN_Name = std::string (*)(void*);

TEST(Slots, EachSourceFilterSlotDoesItsJobWhenCalledByPosition) {
  zqtest::CModule& oModule = zqtest::module();
  CISourceFilter* pFilter = oModule.createSourceFilter(kPort, "by position");
  ASSERT_NE(pFilter, nullptr);

  EXPECT_EQ(slot<PFN_Name>(pFilter, 9)(pFilter), "by position");
  EXPECT_EQ(slot<PFN_Value>(pFilter, 1)(pFilter, 7), 0u);       // reserved
  slot<PFN_VoidTwo>(pFilter, 4)(pFilter, 1, 2);                 // reserved
  slot<PFN_VoidValue>(pFilter, 5)(pFilter, 3);                  // reserved, empty body
  EXPECT_EQ(slot<PFN_NoArgs>(pFilter, 6)(pFilter), SRC_OK);     // openDestSource
  EXPECT_EQ(slot<PFN_NoArgs>(pFilter, 6)(pFilter), SRC_ERR_ALREADY_OPEN);

  char acBuffer[PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD];
  CDataPacket stPacket{};
  stPacket.setBufferAddr(acBuffer);
  stPacket.setBufferLen(sizeof(acBuffer));
  EXPECT_EQ(slot<PFN_Send>(pFilter, 8)(pFilter, nullptr, 3, 0), SRC_ERR_INVALID_PARAM);
  EXPECT_EQ(slot<PFN_Send>(pFilter, 8)(pFilter, "abc", 3, 0), SRC_OK);  // sendDataPacket
  EXPECT_EQ(slot<PFN_Read>(pFilter, 7)(pFilter, &stPacket), SRC_ERR_NO_PACKET);  // loads
  ASSERT_EQ(slot<PFN_Read>(pFilter, 7)(pFilter, &stPacket), SRC_OK);             // readDataPacket
  EXPECT_EQ(stPacket.getBufferLen(), PACKET_HEAD_LEN + 3);
  EXPECT_EQ(std::string(acBuffer + PACKET_HEAD_LEN, 3), "abc");

  // setLocalAddr names a URL (nothing listens on port 1); closing drops it
  // with the queue, after which reading is refused.
  slot<PFN_SetUrl>(pFilter, 3)(pFilter, std::string("http://127.0.0.1:1/x"), 0);
  slot<PFN_Void>(pFilter, 2)(pFilter);  // closeDestSource
  stPacket.setBufferLen(sizeof(acBuffer));
  EXPECT_EQ(slot<PFN_Read>(pFilter, 7)(pFilter, &stPacket), SRC_ERR_INVALID_PARAM);
  EXPECT_EQ(oModule.deleteSourceFilter(kPort), SRC_OK);
}

TEST(Slots, EveryMediaOperateSlotIsAStubThatAnswersZero) {
  zqtest::CModule& oModule = zqtest::module();
  ASSERT_NE(oModule.createSourceFilter(kPort, "stubs"), nullptr);
  CIMediaOperate* pOperate = oModule.getMediaOperateInstance(kPort);
  ASSERT_NE(pOperate, nullptr);
  // Slots 1-6 and 10 take a value and answer 0, 7 and 11 take one and
  // answer nothing, 8 and 9 take none and answer 0.
  for (size_t uSlot : {1u, 2u, 3u, 4u, 5u, 6u, 10u}) {
    EXPECT_EQ(slot<PFN_Value>(pOperate, uSlot)(pOperate, 0xFFFFFFFFu), 0u) << "slot " << uSlot;
  }
  for (size_t uSlot : {7u, 11u}) slot<PFN_VoidValue>(pOperate, uSlot)(pOperate, 5);
  for (size_t uSlot : {8u, 9u}) {
    EXPECT_EQ(slot<PFN_NoArgs>(pOperate, uSlot)(pOperate), 0u) << "slot " << uSlot;
  }
  // The stubs left the filter as it was: closed, named, usable.
  CISourceFilter* pFilter = oModule.createSourceFilter(kPort, "ignored");
  EXPECT_EQ(pFilter->getFilterName(), "stubs");
  EXPECT_EQ(pFilter->openDestSource(), SRC_OK);
  EXPECT_EQ(oModule.deleteSourceFilter(kPort), SRC_OK);
}

// The module is built for the architecture of the host that loads it.
TEST(Slots, ModuleIsAnElfObjectOfTheHostsArchitecture) {
  std::ifstream oFile(zqtest::defaultModulePath(), std::ios::binary);
  unsigned char aucIdent[EI_NIDENT + 4] = {};
  oFile.read(reinterpret_cast<char*>(aucIdent), sizeof(aucIdent));
  ASSERT_TRUE(oFile) << zqtest::defaultModulePath();
  ASSERT_EQ(memcmp(aucIdent, ELFMAG, SELFMAG), 0);
  uint16_t usMachine = 0;  // e_machine follows e_type in both classes
  memcpy(&usMachine, aucIdent + EI_NIDENT + 2, sizeof(usMachine));
  EXPECT_EQ(aucIdent[EI_CLASS], sizeof(void*) == 4 ? ELFCLASS32 : ELFCLASS64);
  EXPECT_EQ(usMachine, sizeof(void*) == 4 ? EM_386 : EM_X86_64);
}

}  // namespace
