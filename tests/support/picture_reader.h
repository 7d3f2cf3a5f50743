// Reads a filter the way a host does: polls readDataPacket with a buffer of
// one capacity, feeds every packet to a CPacketAssembler and keeps the
// pictures that come out whole. Besides the assembler's stream rules it
// checks what the host relies on in every call: nothing is written past the
// capacity, and a call that returns anything but SRC_OK leaves the
// descriptor as it was.
//
// One reader per filter and thread; not thread-safe.
#ifndef ZQ_TESTS_SUPPORT_PICTURE_READER_H_
#define ZQ_TESTS_SUPPORT_PICTURE_READER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "packet_assembler.h"
#include "zq_source_filter.h"

namespace zqtest {

class CPictureReader {
 public:
  // ulFirstSeq: the sequence number of the first picture, 0 for any.
  explicit CPictureReader(CISourceFilter* pFilter, uint32_t ulCapacity = 2044,
                          uint32_t ulFirstSeq = 0);

  // One readDataPacket call; its result. After SRC_OK the packet is in
  // lastPacket().
  uint32_t readOnce();
  // Reads until uCount more pictures have come out or ulMaxCalls calls were
  // made; true when the pictures came.
  bool readPictures(size_t uCount, uint32_t ulMaxCalls = 200000);
  // Reads until ulIdleCalls calls in a row produced no packet outside a
  // picture (each idle call waits 15 ms in the module), so that everything
  // loaded, queued or named has come out.
  void drain(uint32_t ulIdleCalls = 6, uint32_t ulMaxCalls = 200000);

  void setCapacity(uint32_t ulCapacity);

  const std::vector<std::string>& pictures() const { return m_vecPictures; }
  const std::vector<uint32_t>& sequences() const { return m_vecSequences; }
  // Every broken rule seen, in order; empty for a clean stream.
  const std::vector<std::string>& streamErrors() const { return m_vecErrors; }
  const std::string& lastPacket() const { return m_strLastPacket; }
  uint32_t lastResult() const { return m_ulLastResult; }
  uint64_t calls() const { return m_ullCalls; }
  uint64_t packets() const { return m_ullPackets; }
  bool inPicture() const { return m_oAssembler.inPicture(); }

 private:
  CISourceFilter* m_pFilter;
  uint32_t m_ulCapacity;
  std::vector<char> m_vecBuffer;  // capacity plus a guard zone
  CPacketAssembler m_oAssembler;
  std::vector<std::string> m_vecPictures;
  std::vector<uint32_t> m_vecSequences;
  std::vector<std::string> m_vecErrors;
  std::string m_strLastPacket;
  uint32_t m_ulLastResult = SRC_ERR_NO_PACKET;
  uint64_t m_ullCalls = 0;
  uint64_t m_ullPackets = 0;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_PICTURE_READER_H_
