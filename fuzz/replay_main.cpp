// Replays a fuzz target's inputs without libFuzzer: every file named, and
// every file in every folder named, through the target's
// LLVMFuzzerTestOneInput, one call each. Used by ctest for the seeds and the
// regression inputs, in every build.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize);

namespace {

void listInputs(const std::string& strPath, std::vector<std::string>* pvecFiles) {
  struct stat stInfo {};
  if (stat(strPath.c_str(), &stInfo) != 0) return;
  if (!S_ISDIR(stInfo.st_mode)) {
    pvecFiles->push_back(strPath);
    return;
  }
  DIR* pDir = opendir(strPath.c_str());
  if (pDir == nullptr) return;
  while (dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName != "." && strName != ".." && strName[0] != '.') listInputs(strPath + "/" + strName, pvecFiles);
  }
  closedir(pDir);
}

}  // namespace

int main(int iArgc, char** ppcArgv) {
  std::vector<std::string> vecFiles;
  for (int i = 1; i < iArgc; ++i) listInputs(ppcArgv[i], &vecFiles);
  std::sort(vecFiles.begin(), vecFiles.end());
  if (vecFiles.empty()) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  for (const std::string& strFile : vecFiles) {
    std::ifstream oIn(strFile, std::ios::binary);
    const std::vector<char> vecData((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(vecData.data()), vecData.size());
  }
  printf("replayed %zu inputs\n", vecFiles.size());
  return 0;
}
