#include "camera_trust.h"

#include <string.h>

#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"

namespace {

constexpr const char* TRUST_NAME = "CCameraTrust::current";

void say(std::vector<std::function<void()>>& vecLines) {
  for (const std::function<void()>& fnLine : vecLines) fnLine();
  vecLines.clear();
}

}  // namespace

CCameraTrust& CCameraTrust::instance() {
  static CCameraTrust s_oTrust;
  return s_oTrust;
}

CCameraTrust::CCameraTrust() : m_pTable(std::make_shared<tagTrustTable>()), m_tNextLook() {}

CCameraTrust::~CCameraTrust() {
  // A look still ours has ended, or ends within its bound, as every fetch
  // waits for it that long; one that did not is left to itself.
  if (!m_oLookThread.joinable()) return;
  if (m_pLook && m_pLook->waitUntil(m_pLook->tBound)) {
    m_oLookThread.join();
  } else {
    keepModuleLoaded();
    m_oLookThread.detach();
  }
}

void CCameraTrust::startLook(uint32_t ulPortID, tagTrustLook::Clock::time_point tNow,
                             CLines& vecLines) {
  m_tNextLook = tNow + RECHECK_INTERVAL;
  auto pLook = std::make_shared<tagTrustLook>();
  pLook->ulPortID = ulPortID;
  pLook->strPath = trustFilePath();
  pLook->ullGeneration = m_ullReadings + 1;
  pLook->tStarted = tNow;
  pLook->tBound = tNow + LOOK_BOUND;
  pLook->stReading = std::move(m_stReading);
  const int iError = m_oLookThread.start(pLook);
  if (iError != 0) {
    m_stReading = std::move(pLook->stReading);
    const std::string strTag = CPortTag(ulPortID).getText();
    const std::string strWhy = strerror(iError);
    vecLines.emplace_back([strTag, strWhy] {
      ZQ_HTTP_LOG(LOG_LEVEL_WARN, SRC_ERR_FAILED,
                  "[%s] %s cannot start the look at the trust file (%s): the fetch goes with "
                  "the trust file as last read.",
                  TRUST_NAME, strTag.c_str(), COutsideText(strWhy.c_str()).getText());
    });
    return;
  }
  m_pLook = std::move(pLook);
}

void CCameraTrust::finish(CLines& vecLines, CLookThread& oEnded) {
  if (m_pLook->pTable) {
    m_pTable = m_pLook->pTable;
    m_ullReadings = m_pLook->ullGeneration;
  }
  m_stReading = std::move(m_pLook->stReading);
  vecLines = std::move(m_pLook->vecLines);
  if (m_bOverdue) {
    const std::string strTag = CPortTag(m_pLook->ulPortID).getText();
    const std::string strPath = COutsideText(m_pLook->strPath.c_str()).getText();
    const double dSeconds = std::chrono::duration<double>(tagTrustLook::Clock::now() -
                                                          m_pLook->tStarted).count();
    vecLines.emplace_back([strTag, strPath, dSeconds] {
      ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
                  "[%s] %s the look at trust file %s ended after %.1f s: fetches go with "
                  "what it read.",
                  TRUST_NAME, strTag.c_str(), strPath.c_str(), dSeconds);
    });
  }
  // A thread left to itself was detached: nothing to join.
  oEnded = std::move(m_oLookThread);
  m_pLook.reset();
  m_bOverdue = false;
}

void CCameraTrust::leaveOverdueLook(uint32_t ulPortID, CLines& vecLines) {
  m_bOverdue = true;
  // The thread may return into the module after the host unloaded it.
  const bool bKept = keepModuleLoaded();
  m_oLookThread.detach();
  const std::string strTag = CPortTag(ulPortID).getText();
  const std::string strPath = COutsideText(m_pLook->strPath.c_str()).getText();
  const std::string strTable = m_pTable->ullGeneration == 0
                                   ? "with the system store alone (no trust file read yet)"
                                   : "with the trust file as last read";
  vecLines.emplace_back([strTag, strPath, strTable, lBound = static_cast<long>(LOOK_BOUND.count()),
                         bKept] {
    ZQ_HTTP_LOG(LOG_LEVEL_WARN, SRC_ERR_FAILED,
                "[%s] %s the look at trust file %s has taken more than %ld ms (a file system "
                "that does not answer?): fetches go on %s, without waiting for it, until it "
                "ends.%s",
                TRUST_NAME, strTag.c_str(), strPath.c_str(), lBound, strTable.c_str(),
                bKept ? "" : " The module could not be kept loaded: do not unload it.");
  });
}

std::shared_ptr<const tagTrustTable> CCameraTrust::current(uint32_t ulPortID) noexcept try {
  CLines vecLines;
  CLookThread oEnded;
  std::shared_ptr<tagTrustLook> pWait;
  std::shared_ptr<const tagTrustTable> pTable;
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    const auto tNow = tagTrustLook::Clock::now();
    if (m_pLook && m_pLook->done()) finish(vecLines, oEnded);
    if (!m_pLook && tNow >= m_tNextLook) startLook(ulPortID, tNow, vecLines);
    // Once a look has passed its bound, no fetch waits for it.
    if (m_pLook && !m_bOverdue) pWait = m_pLook;
    pTable = m_pTable;
  }
  if (oEnded.joinable()) oEnded.join();
  say(vecLines);
  if (!pWait) return pTable;
  // A fetch that comes while a look is under way goes with what that look
  // finds: the change it may be reading counts from now.
  const bool bDone = pWait->waitUntil(pWait->tBound);
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_pLook == pWait) {
      if (bDone) {
        finish(vecLines, oEnded);
      } else if (!m_bOverdue) {
        leaveOverdueLook(ulPortID, vecLines);
      }
    }
    pTable = m_pTable;
  }
  if (oEnded.joinable()) oEnded.join();
  say(vecLines);
  return pTable;
} catch (...) {
  // Out of memory: the table as it is.
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_pTable;
}
