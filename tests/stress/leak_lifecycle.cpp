// A host's whole life with the module, for the leak check (scripts/leakcheck
// runs it under valgrind memcheck; ctest runs it plainly):
//
//   leak_lifecycle             load, GloalFilterInital, two filters through
//                              create, open, push (slots growing), fetch,
//                              read, close, reopen, delete (one with pictures
//                              still queued), GloalFilterRelease, unload.
//                              Every platform block must be back.
//   leak_lifecycle --leave     a filter left registered at unload: by
//                              design it is not destroyed, so its blocks
//                              must still be live afterwards.
//
// Exit status 0 when the checks hold; a message and 1 otherwise.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "http_test_server.h"
#include "module_loader.h"
#include "packet_assembler.h"
#include "zq_platform_control.h"

namespace {

int g_iFailures = 0;

void check(bool bOk, const char* pcWhat) {
  if (!bOk) {
    fprintf(stderr, "leak_lifecycle: %s\n", pcWhat);
    ++g_iFailures;
  }
}

// Reads until iPictures pictures have come or the filter stays idle.
std::vector<std::string> readPictures(CISourceFilter* pFilter, size_t uPictures) {
  std::vector<std::string> vecPictures;
  CPacketAssembler oAssembler(0);
  std::vector<char> vecBuffer(2044);
  for (int iIdle = 0; vecPictures.size() < uPictures && iIdle < 200;) {
    CDataPacket stPacket{};
    stPacket.setBufferAddr(vecBuffer.data());
    stPacket.setBufferLen(static_cast<uint32_t>(vecBuffer.size()));
    if (pFilter->readDataPacket(&stPacket) != SRC_OK) {
      ++iIdle;
      continue;
    }
    if (oAssembler.feed(vecBuffer.data(), stPacket.getBufferLen()) == CPacketAssembler::Feed::kPicture) {
      vecPictures.push_back(oAssembler.picture());
    }
  }
  return vecPictures;
}

void push(CISourceFilter* pFilter, const std::string& strPicture) {
  check(pFilter->sendDataPacket(strPicture.data(), static_cast<uint32_t>(strPicture.size()), 0) == SRC_OK,
        "push refused");
}

void fullLifecycle() {
  const uint64_t ullLiveBefore = zqPlatformAllocStats().ullLiveBlocks;
  {
    zqtest::CHttpTestServer oServer(2);
    const std::string strRemote(70000, 'r');
    oServer.setPicture("r", strRemote);
    zqtest::CModule oModule(zqtest::defaultModulePath(), true);
    check(oModule.GloalFilterInital() == SRC_OK, "GloalFilterInital failed");

    CISourceFilter* pFirst = oModule.createSourceFilter(11, "leak-a");
    CISourceFilter* pSecond = oModule.createSourceFilter(12, "leak-b");
    check(pFirst != nullptr && pSecond != nullptr, "no filter");
    check(pFirst->openDestSource() == SRC_OK && pSecond->openDestSource() == SRC_OK, "open failed");

    // Growing pictures make slot storage grow; the URL comes first.
    const std::string strSmall(500, 's'), strLarge(9000, 'l');
    push(pFirst, strSmall);
    push(pFirst, strLarge);
    pFirst->setLocalAddr(oServer.url("/pic/r"), 0);
    const std::vector<std::string> vecGot = readPictures(pFirst, 3);
    check(vecGot == std::vector<std::string>({strRemote, strSmall, strLarge}), "pictures differ");
    push(pFirst, strLarge + strLarge);  // a reused slot that must grow
    check(readPictures(pFirst, 1).size() == 1, "grown picture missing");
    pFirst->closeDestSource();
    check(pFirst->openDestSource() == SRC_OK, "reopen failed");
    push(pFirst, strSmall);
    check(readPictures(pFirst, 1).size() == 1, "picture after reopening missing");
    pFirst->closeDestSource();

    // Deleted while open, with pictures queued and a URL named.
    push(pSecond, strSmall);
    push(pSecond, strLarge);
    pSecond->setLocalAddr(oServer.url("/pic/r"), 0);

    check(oModule.deleteSourceFilter(11) == SRC_OK && oModule.deleteSourceFilter(12) == SRC_OK, "delete failed");
    check(oModule.getMediaOperateInstance(11) == nullptr, "port 11 still registered");
    oModule.GloalFilterRelease();
  }
  check(zqPlatformAllocStats().ullLiveBlocks == ullLiveBefore, "platform blocks still live after the lifecycle");
}

void leaveRegistered() {
  const uint64_t ullLiveBefore = zqPlatformAllocStats().ullLiveBlocks;
  {
    zqtest::CModule oModule(zqtest::defaultModulePath(), true);
    check(oModule.GloalFilterInital() == SRC_OK, "GloalFilterInital failed");
    CISourceFilter* pFilter = oModule.createSourceFilter(21, "left");
    check(pFilter != nullptr && pFilter->openDestSource() == SRC_OK, "open failed");
    push(pFilter, std::string(100, 'x'));
    oModule.GloalFilterRelease();
  }
  // The picture buffer and the slot block stay: unloading destroys the
  // registry, not the filters in it.
  check(zqPlatformAllocStats().ullLiveBlocks == ullLiveBefore + 2, "a filter left registered was destroyed at unload");
}

}  // namespace

int main(int iArgc, char** ppcArgv) {
  zqPlatformSetLogThreshold(LOG_LEVEL_ERROR + 1);
  if (iArgc > 1 && strcmp(ppcArgv[1], "--leave") == 0) {
    leaveRegistered();
  } else {
    fullLifecycle();
  }
  if (g_iFailures == 0) printf("leak_lifecycle: all checks held\n");
  return g_iFailures == 0 ? 0 : 1;
}
