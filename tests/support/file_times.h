// File times and sizes beyond what a 32-bit build's time_t and off_t hold
// (after 2038, over 2 GiB), set for the tests' files. Built with 64-bit
// time and offsets alone (file_times.cpp): nothing of it reaches ACE's or
// libcurl's interfaces.
#ifndef ZQ_TESTS_SUPPORT_FILE_TIMES_H_
#define ZQ_TESTS_SUPPORT_FILE_TIMES_H_

#include <stdint.h>

namespace zqtest {

// The file's modification time, seconds since 1970; false with errno set.
bool setModifiedSeconds(const char* pcPath, int64_t llSeconds);
// Makes the file llBytes long (sparse); false with errno set.
bool setFileSize(const char* pcPath, uint64_t ullBytes);

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_FILE_TIMES_H_
