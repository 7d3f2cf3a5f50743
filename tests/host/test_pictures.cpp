/*
 * Makes PNG and JPEG pictures of a requested size in memory and returns their encoded bytes as
 * strings.
 */
#include "test_pictures.h"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "png_sample.h"

namespace zqtest {

namespace {

std::vector<unsigned char> ramp(uint32_t uWidth, uint32_t uHeight) {
  std::vector<unsigned char> vecRgb(static_cast<size_t>(uWidth) * uHeight * 3);
  for (uint32_t y = 0; y < uHeight; ++y) {
    for (uint32_t x = 0; x < uWidth; ++x) {
      unsigned char* pc = &vecRgb[(static_cast<size_t>(y) * uWidth + x) * 3];
      // Red climbs from 0 at the left edge to 255 at the right, green likewise from top to bottom:
      // at width 64, x = 32 gives 32 * 255 / 63 = 129. A side of one pixel divides by 1 and gives
      // 0.
      pc[0] = static_cast<unsigned char>(x * 255 / (uWidth > 1 ? uWidth - 1 : 1));
      pc[1] = static_cast<unsigned char>(y * 255 / (uHeight > 1 ? uHeight - 1 : 1));
      pc[2] = 128;
    }
  }
  return vecRgb;
}

}  // namespace

std::string makePng(uint32_t uWidth, uint32_t uHeight) {
  // The demo's own sample maker, which writes with libpng.
  std::string strPng = makeSamplePng(uWidth + uHeight, uWidth, uHeight, 0);
  if (strPng.empty()) throw std::runtime_error("libpng cannot write the PNG");
  return strPng;
}

std::string makeJpeg(uint32_t uWidth, uint32_t uHeight) {
  const std::vector<unsigned char> vecRgb = ramp(uWidth, uHeight);
  std::unique_ptr<void, int (*)(tjhandle)> pEncoder(tjInitCompress(), tjDestroy);
  // Left null so that tjCompress2 allocates the buffer, which tjFree must give back on both paths.
  // The pitch of 0 means rows without padding, as ramp lays them out.
  unsigned char* pcJpeg = nullptr;
  unsigned long ulSize = 0;
  if (!pEncoder || tjCompress2(pEncoder.get(), vecRgb.data(), static_cast<int>(uWidth), 0,
                               static_cast<int>(uHeight), TJPF_RGB, &pcJpeg, &ulSize, TJSAMP_420,
                               85, 0) != 0) {
    tjFree(pcJpeg);
    throw std::runtime_error("libjpeg-turbo cannot write the JPEG");
  }
  // Copies by length, since JPEG data holds zero bytes, and before the buffer is freed.
  std::string strJpeg(reinterpret_cast<const char*>(pcJpeg), ulSize);
  tjFree(pcJpeg);
  return strJpeg;
}

}  // namespace zqtest
