/*
 * Runs one look at the trust file on a thread of its own and hands the outcome over through a
 * shared tagTrustLook. The owner fills the look, CLookThread::start passes a reference to the
 * thread, and runTrustLook reads the files again only if they changed. tableOf then turns the
 * reading into a table and a list of deferred log lines. Setting bDone under oMutex publishes it
 * all, so the results may be read only after done() or waitUntil() has returned true.
 */
#include "trust_look.h"

#include <dlfcn.h>
#include <pthread.h>

#include "text/module_log.h"
#include "text/outside_text.h"
#include "text/port_tag.h"

// 13 characters: Linux takes at most 15 and refuses a longer name whole.
const char* const TRUST_LOOK_THREAD_NAME = "zq-trust-look";

namespace {

constexpr const char* TRUST_NAME = "CCameraTrust::current";

// Returns an owned string, because the cleaner is a temporary and the log lines run long after it
// is gone.
std::string cleaned(const std::string& strText) { return COutsideText(strText.c_str()).getText(); }

// Builds the table of one reading, taking its rules; keeps the lines that
// say what is wrong with it, with the module's formats, for a fetch.
std::shared_ptr<tagTrustTable> tableOf(tagTrustReading& stReading, uint32_t ulPortID,
                                       uint64_t ullGeneration,
                                       std::vector<std::function<void()>>& vecLines) {
  const std::string strTag = CPortTag(ulPortID).getText();
  auto pTable = std::make_shared<tagTrustTable>();
  // Set before the early returns, so the table of a missing or refused file carries the look's
  // number too, and CTrustOptions::setOptions sees another reading.
  pTable->ullGeneration = ullGeneration;
  if (stReading.bMissing) return pTable;  // no file: the system store alone, as without one
  const std::string strPath = cleaned(stReading.strPath);
  if (!stReading.strRefused.empty()) {
    const std::string strWhy = cleaned(stReading.strRefused);
    // Everything is captured by value: the line runs in a later fetch, when this call's locals no
    // longer exist.
    vecLines.emplace_back([strTag, strPath, strWhy] {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED,
                  "[%s] %s trust file %s refused: %s. The module trusts the "
                  "system store alone.",
                  TRUST_NAME, strTag.c_str(), strPath.c_str(), strWhy.c_str());
    });
    return pTable;
  }
  // Moved, not copied: the reading keeps only what the next look compares.
  pTable->stRules = std::move(stReading.stRules);
  // The problems' texts are the module's own words with the line's pieces
  // already cleaned (trust_file.h).
  for (const tagTrustProblem& stProblem : pTable->stRules.vecProblems) {
    vecLines.emplace_back([strTag, strPath, stProblem] {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                  "[%s] %s trust file %s line %u: %s. The line counts for nothing.", TRUST_NAME,
                  strTag.c_str(), strPath.c_str(), stProblem.uLine, stProblem.strWhat.c_str());
    });
  }
  for (const tagTrustProblem& stNote : pTable->stRules.vecNotes) {
    vecLines.emplace_back([strTag, strPath, stNote] {
      ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "[%s] %s trust file %s line %u: %s.",
                  TRUST_NAME, strTag.c_str(), strPath.c_str(), stNote.uLine,
                  stNote.strWhat.c_str());
    });
  }
  for (const tagAuthorityFile& stFile : stReading.vecAuthorityFiles) {
    const std::string strAuthority = cleaned(stFile.strPath);
    const unsigned uLine = stFile.uLine;
    if (!stFile.strRefused.empty()) {
      const std::string strWhy = cleaned(stFile.strRefused);
      vecLines.emplace_back([strTag, strPath, uLine, strAuthority, strWhy] {
        ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                    "[%s] %s trust file %s line %u: authority file %s refused: "
                    "%s. The line counts "
                    "for nothing.",
                    TRUST_NAME, strTag.c_str(), strPath.c_str(), uLine, strAuthority.c_str(),
                    strWhy.c_str());
      });
    } else if (stFile.bNoCertificate) {
      vecLines.emplace_back([strTag, strPath, uLine, strAuthority] {
        ZQ_HTTP_LOG(LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM,
                    "[%s] %s trust file %s line %u: authority file %s holds no "
                    "certificate that can "
                    "be read. The line counts for nothing.",
                    TRUST_NAME, strTag.c_str(), strPath.c_str(), uLine, strAuthority.c_str());
      });
    }
    // Shares the certificates with the reading, which keeps its own references for later looks.
    pTable->vecAuthorities.insert(pTable->vecAuthorities.end(), stFile.vecCertificates.begin(),
                                  stFile.vecCertificates.end());
  }
  // The last number counts vecProblems alone. Two pins, one malformed line and one refused
  // authority file give 2 pinned keys, 0 certificates and 1 bad line.
  const unsigned long ulPins = static_cast<unsigned long>(pTable->stRules.vecPins.size());
  const unsigned long ulCerts = static_cast<unsigned long>(pTable->vecAuthorities.size());
  const unsigned long ulBad = static_cast<unsigned long>(pTable->stRules.vecProblems.size());
  vecLines.emplace_back([strTag, strPath, ulPins, ulCerts, ulBad] {
    ZQ_HTTP_LOG(LOG_LEVEL_INFO, SRC_OK,
                "[%s] %s trust file %s read: %lu pinned keys, %lu authority "
                "certificates, %lu bad "
                "lines.",
                TRUST_NAME, strTag.c_str(), strPath.c_str(), ulPins, ulCerts, ulBad);
  });
  return pTable;
}

}  // namespace

bool tagTrustLook::waitUntil(Clock::time_point tEnd) {
  std::unique_lock<std::mutex> oLock(oMutex);
  // The predicate covers a look that ended before the wait began as well as spurious wakeups; with
  // tEnd already past it returns bDone at once.
  return oDone.wait_until(oLock, tEnd, [this] { return bDone; });
}

bool tagTrustLook::done() {
  std::lock_guard<std::mutex> oLock(oMutex);
  return bDone;
}

void runTrustLook(std::shared_ptr<tagTrustLook> pLook) noexcept {
  pthread_setname_np(pthread_self(), TRUST_LOOK_THREAD_NAME);
  try {
    // An unchanged reading leaves pTable null, which tells the taker to keep the table it has.
    if (!pLook->stReading.unchanged(pLook->strPath)) {
      pLook->stReading = readTrust(pLook->strPath);
      pLook->pTable = tableOf(pLook->stReading, pLook->ulPortID, pLook->ullGeneration,
                              pLook->vecLines);
    }
  } catch (...) {
    // Out of memory: the table stays as it is, and the next look tries again.
    pLook->stReading = tagTrustReading{};
    pLook->pTable.reset();
    pLook->vecLines.clear();
  }
  // Reached on failure too, or a waiter would sit until its time limit. The lock is released
  // before pLook, so the mutex outlives its unlocking.
  std::lock_guard<std::mutex> oLock(pLook->oMutex);
  pLook->bDone = true;
  pLook->oDone.notify_all();
}

namespace {

void* lookEntry(void* pArgument) {
  // Takes over the heap copy made by start(), so it is freed however the look ends.
  std::unique_ptr<std::shared_ptr<tagTrustLook>> pLook(
      static_cast<std::shared_ptr<tagTrustLook>*>(pArgument));
  runTrustLook(std::move(*pLook));
  return nullptr;
}

}  // namespace

CLookThread::~CLookThread() { detach(); }

CLookThread::CLookThread(CLookThread&& oOther) noexcept
    : m_oThread(oOther.m_oThread), m_bJoinable(oOther.m_bJoinable) {
  oOther.m_bJoinable = false;
}

CLookThread& CLookThread::operator=(CLookThread&& oOther) noexcept {
  if (this != &oOther) {
    // Lets go of the thread held so far; overwriting its handle would leave it neither joined nor
    // detached.
    detach();
    m_oThread = oOther.m_oThread;
    m_bJoinable = oOther.m_bJoinable;
    oOther.m_bJoinable = false;
  }
  return *this;
}

// Call only while not joinable: a second start would overwrite the first thread's handle.
int CLookThread::start(std::shared_ptr<tagTrustLook> pLook) {
  auto pArgument = std::make_unique<std::shared_ptr<tagTrustLook>>(std::move(pLook));
  pthread_attr_t stAttributes;
  int iError = pthread_attr_init(&stAttributes);
  if (iError != 0) return iError;
  pthread_attr_setstacksize(&stAttributes, LOOK_STACK_BYTES);
  iError = pthread_create(&m_oThread, &stAttributes, lookEntry, pArgument.get());
  pthread_attr_destroy(&stAttributes);
  if (iError != 0) return iError;
  // The thread may already have freed the argument; release() only forgets the pointer and never
  // reads through it.
  pArgument.release();  // the thread's now
  m_bJoinable = true;
  return 0;
}

void CLookThread::join() {
  if (!m_bJoinable) return;
  pthread_join(m_oThread, nullptr);
  m_bJoinable = false;
}

// Does not stop the look, which runs on with its own reference to the shared state.
void CLookThread::detach() {
  if (!m_bJoinable) return;
  pthread_detach(m_oThread);
  m_bJoinable = false;
}

bool keepModuleLoaded() noexcept {
  Dl_info stInfo{};
  // The address of a function of this module leads dladdr to the file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&runTrustLook), &stInfo) == 0 || stInfo.dli_fname == nullptr) {
    return false;
  }
  // NOLOAD: only the copy already loaded. NODELETE stays with the object
  // when this handle is closed.
  void* pHandle = dlopen(stInfo.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (pHandle == nullptr) return false;
  dlclose(pHandle);
  return true;
}
