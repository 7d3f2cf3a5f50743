// Captures every log call of the module through the platform stand-in's
// sink, for as long as the object lives.
#ifndef ZQ_TESTS_SUPPORT_LOG_CAPTURE_H_
#define ZQ_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "zq_platform_control.h"

namespace zqtest {

class CLogCapture {
 public:
  CLogCapture();
  ~CLogCapture();

  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  std::vector<tagZqLogRecord> records() const;
  void clear();

  // Records whose format is exactly pcFormat.
  std::vector<tagZqLogRecord> withFormat(const char* pcFormat) const;
  // Number of records whose formatted text contains pcText.
  size_t countText(const std::string& strText) const;
  // All formatted texts, one per line, for failure messages.
  std::string dump() const;

 private:
  static void sink(const tagZqLogRecord& stRecord, void* pContext);

  mutable std::mutex m_oMutex;
  std::vector<tagZqLogRecord> m_vecRecords;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_LOG_CAPTURE_H_
