// CInput: reads a fuzz input byte by byte; past its end every byte is 0, so
// that any input, however short, decodes into something.
#ifndef ZQ_FUZZ_FUZZ_INPUT_H_
#define ZQ_FUZZ_FUZZ_INPUT_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

namespace zqfuzz {

class CInput {
 public:
  CInput(const uint8_t* pucData, size_t uSize) : m_pucData(pucData), m_uSize(uSize) {}

  bool done() const { return m_uPos >= m_uSize; }
  size_t left() const { return m_uSize - std::min(m_uPos, m_uSize); }
  uint8_t byte() { return m_uPos < m_uSize ? m_pucData[m_uPos++] : 0; }
  uint32_t le16() { return byte() | static_cast<uint32_t>(byte()) << 8; }

  // Up to uMax of the next bytes, as they are.
  std::string text(size_t uMax) {
    const size_t uTake = std::min(uMax, left());
    std::string strOut(reinterpret_cast<const char*>(m_pucData + m_uPos), uTake);
    m_uPos += uTake;
    return strOut;
  }

  // ulLength bytes of picture: the input's next bytes, repeated when it runs
  // short (a constant byte once it is used up). The repeats double what is
  // already there, so a long picture from a short input costs a few copies.
  std::string bytes(uint32_t ulLength) {
    std::string strOut = text(ulLength);
    if (strOut.empty()) return std::string(ulLength, '\x3C');
    strOut.reserve(ulLength);
    while (strOut.size() < ulLength) {
      strOut.append(strOut, 0, std::min<size_t>(strOut.size(), ulLength - strOut.size()));
    }
    return strOut;
  }

 private:
  const uint8_t* m_pucData;
  size_t m_uSize;
  size_t m_uPos = 0;
};

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_FUZZ_INPUT_H_
