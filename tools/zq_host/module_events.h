// What the module says about each port, read from its log lines through the
// platform stand-in's sink. Some outcomes have no result code of their own:
// sendDataPacket returns SRC_OK for a picture that a full queue dropped, and
// a failed fetch shows only as a missing picture. The log lines tell them.
#ifndef ZQ_TOOLS_ZQ_HOST_MODULE_EVENTS_H_
#define ZQ_TOOLS_ZQ_HOST_MODULE_EVENTS_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fetch_report.h"
#include "zq_platform_control.h"

// Why a fetch gave no picture.
struct tagFetchFailure {
  std::string strText;  // in a user's words; empty if the module logged no failure
  long lCurlCode = -1;  // libcurl's error code, or -1
  long lStatus = -1;    // the refused HTTP status, or -1
  std::string strAsked;  // after a 401: the schemes the camera named
};

class CModuleEvents {
 public:
  // Installs the sink for the object's lifetime.
  CModuleEvents();
  ~CModuleEvents();

  CModuleEvents(const CModuleEvents&) = delete;
  CModuleEvents& operator=(const CModuleEvents&) = delete;

  // Position in the port's error lines, for since().
  size_t mark(uint32_t ulPort) const;
  // Texts of the port's error lines logged after mark.
  std::vector<std::string> since(uint32_t ulPort, size_t uMark) const;

  // Why a fetch gave no picture, from the port's error lines after uMark.
  tagFetchFailure fetchFailure(uint32_t ulPort, size_t uMark) const;

  // The HTTP status of the port's last fetch that gave a picture, from the
  // module's debug line, or -1; forgotten once taken.
  long takeFetchStatus(uint32_t ulPort);

  // The report line of the port's last transfer; false if none came since
  // the last take.
  bool takeFetchReport(uint32_t ulPort, tagFetchReport& stReport);

 private:
  static void sink(const tagZqLogRecord& stRecord, void* pContext);

  mutable std::mutex m_oMutex;
  std::map<uint32_t, std::vector<std::string>> m_mapErrors;
  std::map<uint32_t, long> m_mapStatus;
  std::map<uint32_t, tagFetchReport> m_mapReports;
};

// True when a module log line reports that the queue dropped a picture.
bool isQueueFullLine(const std::string& strText);

#endif  // ZQ_TOOLS_ZQ_HOST_MODULE_EVENTS_H_
