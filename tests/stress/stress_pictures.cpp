/*
 * Builds pictures as a pure function of their identity, so a checker can rebuild one instead of
 * storing it. A hash of the identity picks the length and seeds the body, while the fields
 * themselves lead the picture as little-endian words for readId.
 */
#include "stress_pictures.h"

#include <string.h>

namespace zqstress {

namespace {

constexpr size_t ID_LEN = 16;

void putLe32(char* pcOut, uint32_t ulValue) {
  for (int i = 0; i < 4; ++i) pcOut[i] = static_cast<char>((ulValue >> (8 * i)) & 0xFF);
}

uint32_t getLe32(const char* pcIn) {
  uint32_t ulValue = 0;
  // Going through uint8_t prevents sign extension: with a signed char, byte 0xFF would otherwise
  // set all the higher bits too.
  for (int i = 0; i < 4; ++i) ulValue |= static_cast<uint32_t>(static_cast<uint8_t>(pcIn[i])) << (8 * i);
  return ulValue;
}

uint32_t mix(const PictureId& stId) {
  uint32_t ulHash = stId.ulPort * 2654435761u ^ stId.ulRound * 40503u ^ stId.ulNumber * 97u ^
                    static_cast<uint32_t>(stId.enOrigin);
  ulHash ^= ulHash >> 15;
  ulHash *= 0x2C1B3C6Du;
  ulHash ^= ulHash >> 12;
  return ulHash;
}

}  // namespace

uint32_t pictureSize(const PictureId& stId) {
  const uint32_t ulHash = mix(stId);
  // Hash 16 gives 16 + 16 = 32 bytes; hash 24001, not divisible by 8, gives 16 + 1 = 17.
  return static_cast<uint32_t>(ID_LEN) + (ulHash % 8 == 0 ? ulHash % 150000 : ulHash % 12000);
}

std::string makePicture(const PictureId& stId) {
  std::string strPicture(pictureSize(stId), '\0');
  putLe32(&strPicture[0], stId.ulPort);
  putLe32(&strPicture[4], stId.ulRound);
  putLe32(&strPicture[8], stId.ulNumber);
  putLe32(&strPicture[12], static_cast<uint32_t>(stId.enOrigin));
  // xorshift from the identity: each picture's body is its own.
  uint32_t ulState = mix(stId) | 1u;
  // The seed's forced low bit matters: xorshift never leaves zero, so a zero seed would give an
  // all-zero body.
  for (size_t i = ID_LEN; i < strPicture.size(); ++i) {
    ulState ^= ulState << 13;
    ulState ^= ulState >> 17;
    ulState ^= ulState << 5;
    strPicture[i] = static_cast<char>(ulState & 0xFF);
  }
  return strPicture;
}

// On an unknown kind the port, round and number are already written; use *pstId only after true.
bool readId(const std::string& strPicture, PictureId* pstId) {
  if (strPicture.size() < ID_LEN) return false;
  pstId->ulPort = getLe32(&strPicture[0]);
  pstId->ulRound = getLe32(&strPicture[4]);
  pstId->ulNumber = getLe32(&strPicture[8]);
  const uint32_t ulOrigin = getLe32(&strPicture[12]);
  if (ulOrigin != static_cast<uint32_t>(Origin::kPushed) &&
      ulOrigin != static_cast<uint32_t>(Origin::kFetched)) {
    return false;
  }
  pstId->enOrigin = static_cast<Origin>(ulOrigin);
  return true;
}

}  // namespace zqstress
