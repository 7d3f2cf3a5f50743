// Checks one captured log line field by field, with the module's fixed
// module identifier unless a test names another.
#ifndef ZQ_TESTS_SUPPORT_LOG_EXPECT_H_
#define ZQ_TESTS_SUPPORT_LOG_EXPECT_H_

#include <gtest/gtest.h>

#include <string>

#include "zq_platform_control.h"
#include "zq_source_filter.h"

namespace zqtest {

struct tagExpectedLine {
  tagZqLogLevel enLevel;
  uint32_t ulErrorCode;
  const char* pcFileName;  // "zq_image_source" or "http_connection_svr"
  const char* pcFormat;
  std::string strText;
  uint32_t ulModuleID = IMAGE_SOURCE_MODULE_ID;
};

inline void expectLine(const tagZqLogRecord& stGot, const tagExpectedLine& stWant) {
  EXPECT_EQ(stGot.enLevel, stWant.enLevel) << stGot.strText;
  EXPECT_EQ(stGot.ulErrorCode, stWant.ulErrorCode) << stGot.strText;
  EXPECT_EQ(stGot.ulModuleID, stWant.ulModuleID) << stGot.strText;
  EXPECT_EQ(stGot.strFileName, stWant.pcFileName) << stGot.strText;
  EXPECT_GT(stGot.ulLine, 0u) << stGot.strText;
  EXPECT_EQ(stGot.strFormat, stWant.pcFormat);
  EXPECT_EQ(stGot.strText, stWant.strText);
}

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_LOG_EXPECT_H_
