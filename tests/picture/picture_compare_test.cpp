// The tests' picture comparison: a failure says the sizes and the first
// differing offset, never the pictures' bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_compare.h"

namespace {

// One got/wanted pair. An empty pcSaid stands for an expected match, and the loop then checks no
// message; any other value is the text after the common prefix.
struct tagCompareCase {
  const char* pcName;
  std::string strGot;
  std::string strWant;
  const char* pcSaid;  // "" when the pictures are the same
};

TEST(PictureCompare, SaysSizesAndTheFirstDifferenceOnly) {
  std::string strLarge(200000, 'p');
  std::string strLargeOther = strLarge;
  // Only offset 123456 differs, and strLarge is passed as the got picture, so the expected bytes
  // are 0x70 ('p'), then 0x71 ('q').
  strLargeOther[123456] = 'q';
  const std::vector<tagCompareCase> vecCases = {
      {"same", "abcd", "abcd", ""},
      {"both empty", "", "", ""},
      {"one byte differs", "abcd", "abXd", "4 bytes, wanted 4; they first differ at byte 2 (0x63, wanted 0x58)"},
      {"cut short", "ab", "abcd", "2 bytes, wanted 4; the same up to byte 2, where the picture ends"},
      {"too long", "abcdef", "abcd", "6 bytes, wanted 4; the same up to byte 4, where the wanted one ends"},
      {"nothing came", "", "abcd", "0 bytes, wanted 4; the same up to byte 0, where the picture ends"},
      {"a large picture", strLarge, strLargeOther,
       "200000 bytes, wanted 200000; they first differ at byte 123456 (0x70, wanted 0x71)"},
  };
  for (const tagCompareCase& stCase : vecCases) {
    const ::testing::AssertionResult oResult = zqtest::samePicture(stCase.strGot, stCase.strWant);
    EXPECT_EQ(static_cast<bool>(oResult), stCase.pcSaid[0] == '\0') << stCase.pcName;
    if (stCase.pcSaid[0] != '\0') {
      // Comparing the whole message, not searching in it, is what shows that no picture bytes are
      // appended.
      EXPECT_EQ(std::string(oResult.message()), std::string("the picture differs: ") + stCase.pcSaid)
          << stCase.pcName;
    }
  }
}

TEST(PictureCompare, ListsSayTheCountAndEachPictureThatDiffers) {
  EXPECT_TRUE(zqtest::samePictures({"a", "b"}, {"a", "b"}));
  // Picture 0 matches and picture 1 is one byte too long. Picture 2 has no wanted partner, so it
  // shows only in the count.
  const ::testing::AssertionResult oCount = zqtest::samePictures({"a", "bb", "c"}, {"a", "b"});
  ASSERT_FALSE(oCount);
  EXPECT_EQ(std::string(oCount.message()),
            "3 pictures, wanted 2. Picture 1: 2 bytes, wanted 1; the same up to byte 1, where the "
            "wanted one ends.");
  // With equal counts the message has no count sentence and starts at the differing picture,
  // numbered from 0.
  const ::testing::AssertionResult oOne = zqtest::samePictures({"a", "x"}, {"a", "y"});
  ASSERT_FALSE(oOne);
  EXPECT_EQ(std::string(oOne.message()),
            "Picture 1: 1 bytes, wanted 1; they first differ at byte 0 (0x78, wanted 0x79).");
}

}  // namespace
