// Replays the URL masking's fuzz inputs without libFuzzer: every file in the
// folders named (files whose names start with "." are skipped), one check
// each; a "*.marked" file is URL text with markers (checkMarkedUrl). ctest
// runs it on the seeds and the regression inputs in every build.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loggable_url_check.h"

int main(int iArgc, char** ppcArgv) {
  std::vector<std::filesystem::path> vecFiles;
  for (int i = 1; i < iArgc; ++i) {
    for (const auto& oEntry : std::filesystem::directory_iterator(ppcArgv[i])) {
      if (oEntry.is_regular_file() && oEntry.path().filename().string()[0] != '.') {
        vecFiles.push_back(oEntry.path());
      }
    }
  }
  std::sort(vecFiles.begin(), vecFiles.end());
  if (vecFiles.empty()) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  for (const std::filesystem::path& oFile : vecFiles) {
    std::ifstream oIn(oFile, std::ios::binary);
    const std::string strData((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
    if (oFile.extension() == ".marked") {
      zqfuzz::checkMarkedUrl(strData);
    } else {
      zqfuzz::checkLoggableUrl(reinterpret_cast<const uint8_t*>(strData.data()), strData.size());
    }
  }
  printf("replayed %zu inputs\n", vecFiles.size());
  return 0;
}
