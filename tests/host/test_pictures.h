// Real pictures for zq-host's tests, made with libpng (through the demo's
// sample maker) and libjpeg-turbo, so that what zq-host says of a picture
// can be checked against what went in.
#ifndef ZQ_TESTS_HOST_TEST_PICTURES_H_
#define ZQ_TESTS_HOST_TEST_PICTURES_H_

#include <stdint.h>

#include <string>

namespace zqtest {

// A uWidth x uHeight picture; throw on failure.
std::string makePng(uint32_t uWidth, uint32_t uHeight);
std::string makeJpeg(uint32_t uWidth, uint32_t uHeight);

}  // namespace zqtest

#endif  // ZQ_TESTS_HOST_TEST_PICTURES_H_
