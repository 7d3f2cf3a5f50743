// Pictures for the stress run that say who made them: a 16-byte identity
// (port, round, number, kind) followed by bytes derived from it, so a
// picture that arrives twice, out of order, on the wrong port or damaged
// is told apart from the one expected.
#ifndef ZQ_TESTS_STRESS_STRESS_PICTURES_H_
#define ZQ_TESTS_STRESS_STRESS_PICTURES_H_

#include <stdint.h>

#include <string>

namespace zqstress {

enum class Origin : uint32_t { kPushed = 0x50555348, kFetched = 0x46455443 };

struct PictureId {
  uint32_t ulPort;
  uint32_t ulRound;
  uint32_t ulNumber;
  Origin enOrigin;
};

// The size of the picture with this identity: mostly a few packets, one in
// eight up to 150000 bytes; never below the identity's 16 bytes.
uint32_t pictureSize(const PictureId& stId);

// The picture with this identity, pictureSize(stId) bytes long: a reader
// that knows the identity rebuilds it exactly.
std::string makePicture(const PictureId& stId);

// The identity at the front of strPicture; false if it is shorter than 16
// bytes or its kind is unknown.
bool readId(const std::string& strPicture, PictureId* pstId);

}  // namespace zqstress

#endif  // ZQ_TESTS_STRESS_STRESS_PICTURES_H_
