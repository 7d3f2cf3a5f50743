/*
 * Collects a copy of each log record passed to its sink and lets tests search the copies. The sink
 * appends under the mutex, while the searches work on a snapshot from records(), so logging can go
 * on meanwhile.
 */
#include "log_capture.h"

namespace zqtest {

// The sink receives this object's address as its context, so the destructor has to unregister it
// before the members go.
CLogCapture::CLogCapture() { zqPlatformSetLogSink(&CLogCapture::sink, this); }

CLogCapture::~CLogCapture() { zqPlatformSetLogSink(nullptr, nullptr); }

void CLogCapture::sink(const tagZqLogRecord& stRecord, void* pContext) {
  CLogCapture* pSelf = static_cast<CLogCapture*>(pContext);
  std::lock_guard<std::mutex> oLock(pSelf->m_oMutex);
  pSelf->m_vecRecords.push_back(stRecord);
}

std::vector<tagZqLogRecord> CLogCapture::records() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_vecRecords;
}

void CLogCapture::clear() {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_vecRecords.clear();
}

std::vector<tagZqLogRecord> CLogCapture::withFormat(const char* pcFormat) const {
  std::vector<tagZqLogRecord> vecFound;
  // The loop keeps the returned snapshot alive to its end, with the mutex already released.
  for (const tagZqLogRecord& stRecord : records()) {
    if (stRecord.strFormat == pcFormat) vecFound.push_back(stRecord);
  }
  return vecFound;
}

size_t CLogCapture::countText(const std::string& strText) const {
  size_t uCount = 0;
  for (const tagZqLogRecord& stRecord : records()) {
    if (stRecord.strText.find(strText) != std::string::npos) ++uCount;
  }
  return uCount;
}

std::string CLogCapture::dump() const {
  std::string strAll;
  for (const tagZqLogRecord& stRecord : records()) {
    strAll += stRecord.strFileName + ":" + std::to_string(stRecord.ulLine) + " " +
              stRecord.strText + "\n";
  }
  return strAll;
}

}  // namespace zqtest
