// Sample pictures for the demo: real PNG files a person can open, each one
// different, with a size set by how much noise it carries (noise does not
// compress, so it spreads the sizes from one packet to nearly 2 MiB).
#ifndef ZQ_TOOLS_ZQ_HOST_PNG_SAMPLE_H_
#define ZQ_TOOLS_ZQ_HOST_PNG_SAMPLE_H_

#include <stdint.h>

#include <string>

// PNG bytes of a uWidth x uHeight picture; uIndex picks its colours and
// pattern; uNoise (0-255) the amplitude of the noise on top. Empty if
// encoding fails.
std::string makeSamplePng(unsigned uIndex, uint32_t uWidth, uint32_t uHeight, unsigned uNoise);

#endif  // ZQ_TOOLS_ZQ_HOST_PNG_SAMPLE_H_
