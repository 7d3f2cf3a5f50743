// Comparisons of pictures for GoogleTest that, when they fail, say the
// sizes and where the pictures first differ, never the bytes themselves: a
// picture of 200 KB printed whole is one unreadable line of the test's
// output.
//
//   EXPECT_TRUE(zqtest::samePicture(strGot, strWant)) << m_oLog.dump();
//   EXPECT_TRUE(zqtest::samePictures(oReader.pictures(), vecWant));
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zqtest {

// "" when the pictures are equal, else how they differ: both sizes and the
// first differing offset, with the one byte of each there.
inline std::string pictureDifference(const std::string& strGot, const std::string& strWant) {
  if (strGot == strWant) return "";
  const size_t uShorter = std::min(strGot.size(), strWant.size());
  const size_t uAt =
      std::mismatch(strGot.begin(), strGot.begin() + static_cast<std::ptrdiff_t>(uShorter),
                    strWant.begin())
          .first -
      strGot.begin();
  std::string strText = std::to_string(strGot.size()) + " bytes, wanted " +
                        std::to_string(strWant.size()) + "; ";
  if (uAt == uShorter) {
    return strText + "the same up to byte " + std::to_string(uAt) + ", where the " +
           (strGot.size() < strWant.size() ? "picture ends" : "wanted one ends");
  }
  char acBytes[48];
  snprintf(acBytes, sizeof(acBytes), " (0x%02x, wanted 0x%02x)",
           static_cast<unsigned char>(strGot[uAt]), static_cast<unsigned char>(strWant[uAt]));
  return strText + "they first differ at byte " + std::to_string(uAt) + acBytes;
}

inline ::testing::AssertionResult samePicture(const std::string& strGot,
                                              const std::string& strWant) {
  const std::string strDifference = pictureDifference(strGot, strWant);
  if (strDifference.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the picture differs: " << strDifference;
}

inline ::testing::AssertionResult samePictures(const std::vector<std::string>& vecGot,
                                               const std::vector<std::string>& vecWant) {
  std::string strSaid;
  if (vecGot.size() != vecWant.size()) {
    strSaid = std::to_string(vecGot.size()) + " pictures, wanted " +
              std::to_string(vecWant.size()) + ".";
  }
  for (size_t i = 0; i < std::min(vecGot.size(), vecWant.size()); ++i) {
    const std::string strDifference = pictureDifference(vecGot[i], vecWant[i]);
    if (strDifference.empty()) continue;
    strSaid += (strSaid.empty() ? "" : " ") + std::string("Picture ") + std::to_string(i) + ": " +
               strDifference + ".";
  }
  if (strSaid.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << strSaid;
}

}  // namespace zqtest
