/*
 * Draws a synthetic RGB test picture and encodes it as PNG in memory with libpng. The index sets
 * the ring centre, ring width, green level and noise seed, so samples differ but can be repeated.
 * A failed encoding gives an empty string.
 */
#include "png_sample.h"

#include <math.h>
#include <png.h>

#include <random>
#include <vector>

namespace {

uint8_t clampByte(int iValue) {
  return static_cast<uint8_t>(iValue < 0 ? 0 : (iValue > 255 ? 255 : iValue));
}

}  // namespace

std::string makeSamplePng(unsigned uIndex, uint32_t uWidth, uint32_t uHeight, unsigned uNoise) {
  // Widened before multiplying, so that a 64-bit build does not overflow at 32 bits.
  std::vector<uint8_t> vecRgb(static_cast<size_t>(uWidth) * uHeight * 3);
  std::mt19937 oRandom(uIndex * 7919u + 1u);
  std::uniform_int_distribution<int> oNoise(-static_cast<int>(uNoise), static_cast<int>(uNoise));
  // The centre moves between 0.3 and 0.65 of the width and 0.6 and 0.4 of the height; dRing runs
  // from 6 to 18 and is never 0 as a divisor.
  const double dCx = uWidth * (0.3 + 0.05 * (uIndex % 8));
  const double dCy = uHeight * (0.6 - 0.04 * (uIndex % 6));
  const double dRing = 6.0 + 3.0 * (uIndex % 5);
  for (uint32_t y = 0; y < uHeight; ++y) {
    for (uint32_t x = 0; x < uWidth; ++x) {
      // A diagonal colour ramp with rings around a point that moves from
      // sample to sample.
      const double dFx = uWidth > 1 ? static_cast<double>(x) / (uWidth - 1) : 0.5;
      const double dFy = uHeight > 1 ? static_cast<double>(y) / (uHeight - 1) : 0.5;
      const double dDist = hypot(x - dCx, y - dCy);
      const double dRingShade = 0.5 + 0.5 * cos(dDist / dRing);
      const size_t uAt = (static_cast<size_t>(y) * uWidth + x) * 3;
      const int aiBase[3] = {
          static_cast<int>(255 * dFx * (0.4 + 0.6 * dRingShade)),
          static_cast<int>(255 * (0.5 * dFy + 0.5 * ((uIndex * 37) % 256) / 255.0) * dRingShade),
          static_cast<int>(255 * (1.0 - dFx) * (0.3 + 0.7 * dFy))};
      for (int c = 0; c < 3; ++c) {
        // Noise can push a value outside 0 to 255; a bare cast would wrap 260 to 4.
        vecRgb[uAt + c] = clampByte(aiBase[c] + (uNoise ? oNoise(oRandom) : 0));
      }
    }
  }

  png_image stImage{};
  stImage.version = PNG_IMAGE_VERSION;
  stImage.width = uWidth;
  stImage.height = uHeight;
  stImage.format = PNG_FORMAT_RGB;
  png_alloc_size_t uSize = 0;
  // First the size, then the bytes.
  if (!png_image_write_to_memory(&stImage, nullptr, &uSize, 0, vecRgb.data(), 0, nullptr)) {
    return std::string();
  }
  std::string strPng(uSize, '\0');
  if (!png_image_write_to_memory(&stImage, &strPng[0], &uSize, 0, vecRgb.data(), 0, nullptr)) {
    return std::string();
  }
  // The second call sets uSize to the bytes it wrote.
  strPng.resize(uSize);
  return strPng;
}
