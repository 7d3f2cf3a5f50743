// The host framework's declarations for a source filter module: result codes,
// sizes, the packet descriptor, the two filter interfaces and the five
// exports that the host resolves by name.
//
// Threads: any host thread may call the exports and any filter operation.
// The host must not call openDestSource, closeDestSource or
// deleteSourceFilter for a filter while another call on that filter runs.
//
// Ownership: the module owns every filter from createSourceFilter to
// deleteSourceFilter. Packet bytes are copied into the host's buffers; the
// host never holds a pointer into a filter's storage.
#ifndef ZQ_INCLUDE_ZQ_SOURCE_FILTER_H_
#define ZQ_INCLUDE_ZQ_SOURCE_FILTER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

// Result codes returned to the host.
constexpr uint32_t SRC_OK = 0;
constexpr uint32_t SRC_ERR_FAILED = 1;
constexpr uint32_t SRC_ERR_INVALID_PARAM = 2;
constexpr uint32_t SRC_ERR_NO_MEMORY = 3;
constexpr uint32_t SRC_ERR_LOCK_BUSY = 14314;
constexpr uint32_t SRC_ERR_OPEN_FAILED = 14402;
constexpr uint32_t SRC_ERR_ALREADY_OPEN = 14403;
constexpr uint32_t SRC_ERR_NO_PACKET = 14418;

// The picture buffer; a pushed picture must be shorter than this.
constexpr uint32_t PICTURE_BUF_SIZE = 0x200000;
constexpr uint32_t PACKET_HEAD_LEN = 20;
constexpr uint32_t MAX_PACKET_PAYLOAD = 2024;
constexpr uint32_t PICTURE_QUEUE_SLOTS = 16;
constexpr uint32_t IMAGE_SOURCE_MODULE_ID = 0x6000002;

// The host's packet descriptor. The module uses only the buffer address and
// the buffer length; the bytes before the length and after the address are
// the host's own and are never read or written by the module.
class CDataPacket {
 public:
  char* getBufferAddr() const { return m_pcBufferAddr; }
  uint32_t getBufferLen() const { return m_ulBufferLen; }
  void setBufferLen(uint32_t ulBufferLen) { m_ulBufferLen = ulBufferLen; }
  void setBufferAddr(char* pcBufferAddr) { m_pcBufferAddr = pcBufferAddr; }

  // Public so that the layout checks below can name them; the host's code
  // goes through the accessors.
  uint8_t m_aucHostHead[24];
  uint32_t m_ulBufferLen;  // capacity on entry, packet length on SRC_OK
  char* m_pcBufferAddr;
  uint8_t m_aucHostTail[32];
};

static_assert(offsetof(CDataPacket, m_ulBufferLen) == 24,
              "the buffer length sits at byte 24 of the host's descriptor");
static_assert(offsetof(CDataPacket, m_pcBufferAddr) ==
                  (sizeof(void*) == 4 ? 28 : 32),
              "the buffer address follows the length at its natural alignment");

// The filter interface. Slot order is fixed: the host calls through this
// table. Slots 1, 4 and 5 are reserved by the host; this module does not use
// them.
class CISourceFilter {
 public:
  virtual ~CISourceFilter() {}
  virtual uint32_t reservedControl(uint32_t ulValue) = 0;
  virtual void closeDestSource() = 0;
  virtual void setLocalAddr(const std::string& strUrl, uint32_t ulReserved) = 0;
  virtual void reservedSetParam(uint32_t ulFirst, uint32_t ulSecond) = 0;
  virtual void reservedNotify(uint32_t /*ulValue*/) {}
  virtual uint32_t openDestSource() = 0;
  virtual uint32_t readDataPacket(CDataPacket* pPacket) = 0;
  virtual uint32_t sendDataPacket(const char* pcDataBuffer,
                                  uint32_t ulBufferLenth,
                                  uint32_t ulReserved) = 0;
  virtual std::string getFilterName() = 0;
};

// The media control interface, reserved by the host; a source filter answers
// every slot with a stub.
class CIMediaOperate {
 public:
  virtual ~CIMediaOperate() {}
  virtual uint32_t reservedOperate1(uint32_t ulValue) = 0;
  virtual uint32_t reservedOperate2(uint32_t ulValue) = 0;
  virtual uint32_t reservedOperate3(uint32_t ulValue) = 0;
  virtual uint32_t reservedOperate4(uint32_t ulValue) = 0;
  virtual uint32_t reservedOperate5(uint32_t ulValue) = 0;
  virtual uint32_t reservedOperate6(uint32_t ulValue) = 0;
  virtual void reservedNotify7(uint32_t ulValue) = 0;
  virtual uint32_t reservedQuery8() = 0;
  virtual uint32_t reservedQuery9() = 0;
  virtual uint32_t reservedOperate10(uint32_t ulValue) = 0;
  virtual void reservedNotify11(uint32_t ulValue) = 0;
};

// The five exports, resolved by name with dlsym / GetProcAddress.
#if defined(_WIN32)
#define ZQ_SOURCE_EXPORT __declspec(dllexport)
#else
#define ZQ_SOURCE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
ZQ_SOURCE_EXPORT uint32_t GloalFilterInital(void);
ZQ_SOURCE_EXPORT void GloalFilterRelease(void);
ZQ_SOURCE_EXPORT CISourceFilter* createSourceFilter(
    uint32_t ulPortID, const std::string& strFilterName);
ZQ_SOURCE_EXPORT uint32_t deleteSourceFilter(uint32_t ulPortID);
ZQ_SOURCE_EXPORT CIMediaOperate* getMediaOperateInstance(uint32_t ulPortID);
}

// Pointer types for hosts that resolve the exports at run time.
using PFN_GloalFilterInital = uint32_t (*)(void);
using PFN_GloalFilterRelease = void (*)(void);
using PFN_createSourceFilter = CISourceFilter* (*)(uint32_t,
                                                   const std::string&);
using PFN_deleteSourceFilter = uint32_t (*)(uint32_t);
using PFN_getMediaOperateInstance = CIMediaOperate* (*)(uint32_t);

#endif  // ZQ_INCLUDE_ZQ_SOURCE_FILTER_H_
