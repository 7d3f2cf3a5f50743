// Temporary: one picture pushed and one fetched, end to end.
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "module_loader.h"
#include "packet_assembler.h"

// Pushes a 5000-byte picture into filter 7, points the same filter at a 300000-byte picture on a
// local HTTP server, then polls packets into a CPacketAssembler until both are whole. The fetched
// picture is expected first, although the other was pushed earlier.
TEST(Smoke, PushAndFetch) {
  zqtest::CModule& oModule = zqtest::module();
  CISourceFilter* pFilter = oModule.createSourceFilter(7, "smoke");
  ASSERT_NE(pFilter, nullptr);
  ASSERT_EQ(pFilter->openDestSource(), SRC_OK);
  std::string strPicture(5000, 'a');
  ASSERT_EQ(pFilter->sendDataPacket(strPicture.data(), strPicture.size(), 0), SRC_OK);
  zqtest::CHttpTestServer oServer;
  std::string strRemote(300000, 'b');
  oServer.setPicture("x", strRemote);
  pFilter->setLocalAddr(oServer.url("/pic/x"), 0);
  CPacketAssembler oAssembler;
  std::vector<std::string> vecPictures;
  char acBuf[2044];
  CDataPacket stPacket{};
  // At 2024 payload bytes a packet the pictures fill 149 and 3 packets, so 1000 polls leave room
  // for reads that deliver nothing.
  for (int i = 0; i < 1000 && vecPictures.size() < 2; ++i) {
    // Set again on each poll, because feed() takes the packet's length from this same field after
    // the read.
    stPacket.setBufferAddr(acBuf);
    stPacket.setBufferLen(sizeof(acBuf));
    if (pFilter->readDataPacket(&stPacket) != SRC_OK) continue;
    auto enFeed = oAssembler.feed(acBuf, stPacket.getBufferLen());
    ASSERT_NE(enFeed, CPacketAssembler::Feed::kError) << oAssembler.lastError();
    if (enFeed == CPacketAssembler::Feed::kPicture) vecPictures.push_back(oAssembler.picture());
  }
  ASSERT_EQ(vecPictures.size(), 2u);
  EXPECT_EQ(vecPictures[0], strRemote);
  EXPECT_EQ(vecPictures[1], strPicture);
  EXPECT_EQ(oModule.deleteSourceFilter(7), SRC_OK);
}
