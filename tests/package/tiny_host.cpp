// The smallest host: built from the installed headers alone (through
// pkg-config), it loads the module named on the command line with dlopen,
// resolves the five exports by name, pushes one picture and puts it
// together again from the packets, checking every header on the way.
//
//   tiny_host MODULE_PATH      exit 0 when the picture came back whole
#include <dlfcn.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zq_image_packet_head.h>
#include <zq_source_filter.h>

namespace {

constexpr uint32_t TINY_PORT = 7;
constexpr uint32_t TINY_PICTURE_LEN = 3 * MAX_PACKET_PAYLOAD + 123;  // 4 packets
// Each call is one piece of work or a 15 ms idle wait: a few hundred calls
// are far more than one picture needs, and bound the run to seconds.
constexpr int MAX_READ_CALLS = 400;

int fail(const std::string& strWhy) {
  fprintf(stderr, "tiny_host: %s\n", strWhy.c_str());
  return 1;
}

template <typename T>
bool resolve(void* pHandle, const char* pcName, T& pfnOut) {
  pfnOut = reinterpret_cast<T>(dlsym(pHandle, pcName));
  return pfnOut != nullptr;
}

// Reads packets until the last one of a picture; empty on a broken stream.
std::string readPicture(CISourceFilter& oFilter, std::string& strWhy) {
  std::string strPicture;
  std::vector<char> vecBuffer(PACKET_HEAD_LEN + MAX_PACKET_PAYLOAD);
  uint16_t usNextIndex = 0;
  for (int iCall = 0; iCall < MAX_READ_CALLS; ++iCall) {
    CDataPacket oPacket{};
    oPacket.setBufferAddr(vecBuffer.data());
    oPacket.setBufferLen(static_cast<uint32_t>(vecBuffer.size()));
    const uint32_t ulResult = oFilter.readDataPacket(&oPacket);
    if (ulResult == SRC_ERR_NO_PACKET) continue;
    if (ulResult != SRC_OK) {
      strWhy = "readDataPacket returned " + std::to_string(ulResult);
      return std::string();
    }
    tagImagePacketHead stHead;
    std::copy(vecBuffer.data(), vecBuffer.data() + PACKET_HEAD_LEN,
              reinterpret_cast<char*>(&stHead));
    if (stHead.packetIndex() != usNextIndex || stHead.isFirstPacket() != (usNextIndex == 0) ||
        stHead.packetCode() != PACKET_CODE_IMAGE || stHead.ucHeadCode != PACKET_HEAD_CODE ||
        stHead.pictureSeq() != 1 ||
        oPacket.getBufferLen() != PACKET_HEAD_LEN + stHead.payloadLen()) {
      strWhy = "packet " + std::to_string(usNextIndex) + " has a wrong header";
      return std::string();
    }
    strPicture.append(vecBuffer.data() + PACKET_HEAD_LEN, stHead.payloadLen());
    ++usNextIndex;
    if (stHead.isLastPacket()) return strPicture;
  }
  strWhy = "no last packet after " + std::to_string(MAX_READ_CALLS) + " calls";
  return std::string();
}

int runHost(const char* pcModule) {
  void* pHandle = dlopen(pcModule, RTLD_NOW | RTLD_LOCAL);
  if (pHandle == nullptr) return fail(std::string("cannot load the module: ") + dlerror());
  PFN_GloalFilterInital pfnInitial;
  PFN_GloalFilterRelease pfnRelease;
  PFN_createSourceFilter pfnCreate;
  PFN_deleteSourceFilter pfnDelete;
  PFN_getMediaOperateInstance pfnMediaOperate;
  if (!resolve(pHandle, "GloalFilterInital", pfnInitial) ||
      !resolve(pHandle, "GloalFilterRelease", pfnRelease) ||
      !resolve(pHandle, "createSourceFilter", pfnCreate) ||
      !resolve(pHandle, "deleteSourceFilter", pfnDelete) ||
      !resolve(pHandle, "getMediaOperateInstance", pfnMediaOperate)) {
    return fail("an export is missing");
  }
  if (pfnInitial() != SRC_OK) return fail("GloalFilterInital failed");

  std::string strSent(TINY_PICTURE_LEN, '\0');
  for (size_t i = 0; i < strSent.size(); ++i) strSent[i] = static_cast<char>(i * 7 + i / 251);
  int iExit = 0;
  std::string strWhy;
  CISourceFilter* pFilter = pfnCreate(TINY_PORT, "tiny");
  if (pFilter == nullptr || pFilter->getFilterName() != "tiny") {
    iExit = fail("createSourceFilter gave no filter of that name");
  } else if (pfnMediaOperate(TINY_PORT) == nullptr) {
    iExit = fail("getMediaOperateInstance gave nothing");
  } else if (pFilter->openDestSource() != SRC_OK) {
    iExit = fail("openDestSource failed");
  } else if (pFilter->sendDataPacket(strSent.data(), TINY_PICTURE_LEN, 0) != SRC_OK) {
    iExit = fail("sendDataPacket refused the picture");
  } else {
    const std::string strBack = readPicture(*pFilter, strWhy);
    if (strBack != strSent) {
      iExit = fail(strWhy.empty() ? "the picture came back different" : strWhy);
    }
    pFilter->closeDestSource();
  }
  if (pFilter != nullptr) pfnDelete(TINY_PORT);
  pfnRelease();
  dlclose(pHandle);
  if (iExit == 0) printf("tiny_host: %u bytes pushed and read back whole\n", TINY_PICTURE_LEN);
  return iExit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: tiny_host MODULE_PATH");
  return runHost(argv[1]);
}
