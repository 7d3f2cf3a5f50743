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

#include "zq_platform_control.h"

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

  // Why a fetch gave no picture, in a user's words, from the port's error
  // lines after uMark; empty if the module logged no failure.
  std::string fetchFailure(uint32_t ulPort, size_t uMark) const;

  // The HTTP status of the port's last fetch that gave a picture, from the
  // module's debug line, or -1; forgotten once taken.
  long takeFetchStatus(uint32_t ulPort);

 private:
  static void sink(const tagZqLogRecord& stRecord, void* pContext);

  mutable std::mutex m_oMutex;
  std::map<uint32_t, std::vector<std::string>> m_mapErrors;
  std::map<uint32_t, long> m_mapStatus;
};

// True when a module log line reports that the queue dropped a picture.
bool isQueueFullLine(const std::string& strText);

#endif  // ZQ_TOOLS_ZQ_HOST_MODULE_EVENTS_H_
