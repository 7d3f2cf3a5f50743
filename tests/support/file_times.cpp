// Compiled with _FILE_OFFSET_BITS=64 and _TIME_BITS=64 (see the camera
// tests' CMakeLists.txt): only system headers here.
#include "file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8, "built without 64-bit time and offsets");

namespace zqtest {

bool setModifiedSeconds(const char* pcPath, int64_t llSeconds) {
  const struct timespec astTimes[2] = {{static_cast<time_t>(llSeconds), 0},
                                       {static_cast<time_t>(llSeconds), 0}};
  return utimensat(AT_FDCWD, pcPath, astTimes, 0) == 0;
}

bool setFileSize(const char* pcPath, uint64_t ullBytes) {
  return truncate(pcPath, static_cast<off_t>(ullBytes)) == 0;
}

}  // namespace zqtest
