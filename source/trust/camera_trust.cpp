#include "camera_trust.h"

#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"

namespace {

constexpr const char* TRUST_NAME = "CCameraTrust::current";

}  // namespace

CCameraTrust& CCameraTrust::instance() {
  static CCameraTrust s_oTrust;
  return s_oTrust;
}

CCameraTrust::CCameraTrust()
    : m_pTable(std::make_shared<tagTrustTable>()),
      m_tNextLook(),
      m_bLooking(false),
      m_ullReadings(0) {}

std::shared_ptr<const tagTrustTable> CCameraTrust::current(uint32_t ulPortID) noexcept {
  const auto tNow = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    if (m_bLooking) {
      // A fetch that comes while another looks at the file goes with what
      // that look finds: the change it may be reading counts from now.
      m_oLookDone.wait_for(oLock, LOOK_BOUND, [this] { return !m_bLooking; });
      return m_pTable;
    }
    if (tNow < m_tNextLook) return m_pTable;
    m_bLooking = true;
    m_tNextLook = tNow + RECHECK_INTERVAL;
  }
  std::shared_ptr<const tagTrustTable> pNew;
  try {
    const std::string strPath = trustFilePath();
    if (!m_stReading.unchanged(strPath)) {
      m_stReading = readTrust(strPath);
      pNew = tableOf(m_stReading, ulPortID);
    }
  } catch (...) {
    // Out of memory: the table stays as it is, and the next look tries again.
    m_stReading = tagTrustReading{};
  }
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_bLooking = false;
  if (pNew) m_pTable = pNew;
  m_oLookDone.notify_all();
  return m_pTable;
}

std::shared_ptr<tagTrustTable> CCameraTrust::tableOf(tagTrustReading& stReading,
                                                     uint32_t ulPortID) {
  const CPortTag oTag(ulPortID);
  auto pTable = std::make_shared<tagTrustTable>();
  pTable->ullGeneration = ++m_ullReadings;
  if (stReading.bMissing) return pTable;  // no file: the system store alone, as without one
  const COutsideText oPath(stReading.strPath.c_str());
  if (!stReading.strRefused.empty()) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s trust file %s refused: %s. The module trusts the "
                "system store alone.",
                TRUST_NAME, oTag.getText(), oPath.getText(),
                COutsideText(stReading.strRefused.c_str()).getText());
    return pTable;
  }
  // Moved, not copied: the reading keeps only what the next look compares.
  pTable->stRules = std::move(stReading.stRules);
  // The problems' texts are the module's own words with the line's pieces
  // already cleaned (trust_file.h).
  for (const tagTrustProblem& stProblem : pTable->stRules.vecProblems) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                "[%s] %s trust file %s line %u: %s. The line counts for nothing.", TRUST_NAME,
                oTag.getText(), oPath.getText(), stProblem.uLine, stProblem.strWhat.c_str());
  }
  for (const tagTrustProblem& stNote : pTable->stRules.vecNotes) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s trust file %s line %u: %s.",
                TRUST_NAME, oTag.getText(), oPath.getText(), stNote.uLine, stNote.strWhat.c_str());
  }
  for (const tagAuthorityFile& stFile : stReading.vecAuthorityFiles) {
    const COutsideText oAuthority(stFile.strPath.c_str());
    if (!stFile.strRefused.empty()) {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                  "[%s] %s trust file %s line %u: authority file %s refused: "
                  "%s. The line counts "
                  "for nothing.",
                  TRUST_NAME, oTag.getText(), oPath.getText(), stFile.uLine, oAuthority.getText(),
                  COutsideText(stFile.strRefused.c_str()).getText());
    } else if (stFile.bNoCertificate) {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                  "[%s] %s trust file %s line %u: authority file %s holds no "
                  "certificate that can "
                  "be read. The line counts for nothing.",
                  TRUST_NAME, oTag.getText(), oPath.getText(), stFile.uLine, oAuthority.getText());
    }
    pTable->vecAuthorities.insert(pTable->vecAuthorities.end(), stFile.vecCertificates.begin(),
                                  stFile.vecCertificates.end());
  }
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s trust file %s read: %lu pinned keys, %lu authority "
              "certificates, %lu bad "
              "lines.",
              TRUST_NAME, oTag.getText(), oPath.getText(),
              static_cast<unsigned long>(pTable->stRules.vecPins.size()),
              static_cast<unsigned long>(pTable->vecAuthorities.size()),
              static_cast<unsigned long>(pTable->stRules.vecProblems.size()));
  return pTable;
}
