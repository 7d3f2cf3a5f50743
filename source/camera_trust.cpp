/*
 * Serves one shared trust table and replaces it when the file behind it looks different. A caller
 * of current() takes the stored table, waits for a look in progress, or claims the look by setting
 * m_bLooking. The claimer compares the file's state with m_stFile outside the mutex and has
 * readTable build a fresh table only on a difference, with loadAuthorities adding the
 * certificates. The new table is swapped in under the mutex, while callers that hold the old one
 * keep it alive through their shared_ptr.
 */
#include "camera_trust.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "module_log.h"
#include "outside_text.h"
#include "port_tag.h"

namespace {

constexpr const char* TRUST_NAME = "CCameraTrust::current";
// A trust file is a few lines per camera; more than this is no trust file.
constexpr int64_t MAX_TRUST_FILE_BYTES = 1 << 20;

// Stops at the first chunk that takes the text over the limit, so memory stays bounded and the
// caller sees from the size that the file is too large.
std::string readWhole(FILE* pFile) {
  std::string strText;
  char acChunk[4096];
  size_t uRead = 0;
  while ((uRead = fread(acChunk, 1, sizeof(acChunk), pFile)) > 0) {
    strText.append(acChunk, uRead);
    if (strText.size() > static_cast<size_t>(MAX_TRUST_FILE_BYTES)) break;
  }
  return strText;
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen does not reach fclose.
struct CFileCloser {
  void operator()(FILE* pFile) const { fclose(pFile); }
};

}  // namespace

// The mode is compared because a chmod leaves the modification time alone, and the path because
// trustFilePath() is asked anew at each look.
bool CCameraTrust::tagFileState::operator==(const tagFileState& stOther) const {
  return bExists == stOther.bExists && llModifiedNs == stOther.llModifiedNs &&
         llSize == stOther.llSize && ullInode == stOther.ullInode && ulMode == stOther.ulMode &&
         strPath == stOther.strPath;
}

CCameraTrust& CCameraTrust::instance() {
  static CCameraTrust s_oTrust;
  return s_oTrust;
}

// The table starts empty rather than null, so current() has something to return even when the
// first reading fails.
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
      // After a wait that timed out this is still the table from before the look.
      return m_pTable;
    }
    if (tNow < m_tNextLook) return m_pTable;
    m_bLooking = true;
    // The next look is due from the start of this one: a look begun at 5.0 s serves callers until
    // 6.0 s.
    m_tNextLook = tNow + RECHECK_INTERVAL;
  }
  std::shared_ptr<const tagTrustTable> pNew;
  try {
    tagFileState stState;
    stState.strPath = trustFilePath();
    struct stat stInfo {};
    if (stat(stState.strPath.c_str(), &stInfo) == 0) {
      stState.bExists = true;
      // Nanoseconds tell two edits within one second apart: 5 s and 20 ns become 5000000020.
      stState.llModifiedNs = static_cast<int64_t>(stInfo.st_mtim.tv_sec) * 1000000000 +
                             static_cast<int64_t>(stInfo.st_mtim.tv_nsec);
      stState.llSize = static_cast<int64_t>(stInfo.st_size);
      stState.ullInode = static_cast<uint64_t>(stInfo.st_ino);
      stState.ulMode = static_cast<uint32_t>(stInfo.st_mode);
    }
    if (!(stState == m_stFile)) {
      // Noted before the reading, so a refused file is not read and logged again at each look, and
      // a change made during the reading differs from this state at the next one.
      m_stFile = stState;
      pNew = readTable(stState, ulPortID);
    }
  } catch (...) {
    // Out of memory: the table stays as it is, and the next look tries again.
    m_stFile = tagFileState{};
  }
  std::lock_guard<std::mutex> oLock(m_oMutex);
  // The catch above lets a failed look get here too; with the flag left set, later callers would
  // each wait out LOOK_BOUND and no new look would start.
  m_bLooking = false;
  if (pNew) m_pTable = pNew;
  m_oLookDone.notify_all();
  return m_pTable;
}

// A missing or refused file gives an empty table, not null, so publishing it withdraws the rules
// of the earlier reading.
std::shared_ptr<tagTrustTable> CCameraTrust::readTable(const tagFileState& stState,
                                                      uint32_t ulPortID) {
  const CPortTag oTag(ulPortID);
  auto pTable = std::make_shared<tagTrustTable>();
  pTable->ullGeneration = ++m_ullReadings;
  const COutsideText oPath(stState.strPath.c_str());
  if (!stState.bExists) return pTable;  // no file: the system store alone, as without one
  // Only the write bit for others counts: mode 0666 is refused, 0664 is not.
  if ((stState.ulMode & S_IWOTH) != 0) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s trust file %s is writable by every user: refused, the module trusts the "
                "system store alone.",
                TRUST_NAME, oTag.getText(), oPath.getText());
    return pTable;
  }
  std::unique_ptr<FILE, CFileCloser> pFile(fopen(stState.strPath.c_str(), "rb"));
  // fopen can succeed on a directory, so the file type from stat is checked as well.
  if (!pFile || !S_ISREG(stState.ulMode)) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s trust file %s cannot be read (%s): the module trusts the system store "
                "alone.",
                TRUST_NAME, oTag.getText(), oPath.getText(),
                !pFile ? strerror(errno) : "not a file");
    return pTable;
  }
  const std::string strText = readWhole(pFile.get());
  if (strText.size() > static_cast<size_t>(MAX_TRUST_FILE_BYTES)) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                "[%s] %s trust file %s is larger than %ld bytes: refused, the module trusts the "
                "system store alone.",
                TRUST_NAME, oTag.getText(), oPath.getText(),
                static_cast<long>(MAX_TRUST_FILE_BYTES));
    return pTable;
  }
  pTable->stRules = parseTrustText(strText);
  for (const tagTrustProblem& stProblem : pTable->stRules.vecProblems) {
    ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                "[%s] %s trust file %s line %u: %s. The line counts for nothing.", TRUST_NAME,
                oTag.getText(), oPath.getText(), stProblem.uLine, stProblem.strWhat.c_str());
  }
  for (const tagTrustAuthority& stAuthority : pTable->stRules.vecAuthorities) {
    // loadAuthorities returns nothing; an unchanged count is how a file without a usable
    // certificate shows.
    const size_t uBefore = pTable->vecAuthorities.size();
    loadAuthorities(*pTable, stAuthority.strPath);
    if (pTable->vecAuthorities.size() == uBefore) {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                  "[%s] %s trust file %s line %u: authority file %s holds no certificate that can "
                  "be read. The line counts for nothing.",
                  TRUST_NAME, oTag.getText(), oPath.getText(), stAuthority.uLine,
                  COutsideText(stAuthority.strPath.c_str()).getText());
    }
  }
  ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
              "[%s] %s trust file %s read: %lu pinned keys, %lu authority certificates, %lu bad "
              "lines.",
              TRUST_NAME, oTag.getText(), oPath.getText(),
              static_cast<unsigned long>(pTable->stRules.vecPins.size()),
              static_cast<unsigned long>(pTable->vecAuthorities.size()),
              static_cast<unsigned long>(pTable->stRules.vecProblems.size()));
  return pTable;
}

// Appends certificates until the first read that gives none, at the end or at a damaged entry;
// those before it stay. Each shared_ptr takes ownership of its X509 and frees it with the last
// table that holds it.
void CCameraTrust::loadAuthorities(tagTrustTable& stTable, const std::string& strPath) {
  std::unique_ptr<BIO, decltype(&BIO_free)> pBio(BIO_new_file(strPath.c_str(), "r"), &BIO_free);
  if (pBio) {
    while (X509* pCert = PEM_read_bio_X509(pBio.get(), nullptr, nullptr, nullptr)) {
      stTable.vecAuthorities.emplace_back(pCert, &X509_free);
    }
  }
  // The end of the file reads as an error too: none of it may reach the
  // next TLS call of this thread.
  ERR_clear_error();
}
