/*
 * Drives one port of the module through its list of jobs: it pushes pictures in or has URLs
 * fetched, reads the packets back, and checks each whole picture against the job that asked for
 * it. run() opens the filter and hands it to driveFilter(), whose loop calls pushJob(), fetchJob()
 * and readOne(); a completed picture goes on to onPicture(). Jobs in flight wait in m_dqPending in
 * rising sequence order, so m_ulNextSeq has to advance exactly when the module numbers a picture.
 * Outcomes end in settle(), which stores the result and calls the callback. The mutex guards the
 * results and the waiting label, which other threads may ask for while run() works.
 */
#include "port_runner.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <thread>

#include "console.h"
#include "host_module.h"
#include "interrupt.h"
#include "module_events.h"
#include "wording.h"

namespace {

using Clock = std::chrono::steady_clock;

// Idle polls (each about 15 ms inside the module) with a picture still
// owed before it counts as lost; far beyond any real delay.
constexpr int STALL_POLLS = 1000;

// Steady clock, so a change of the wall clock cannot bend a duration; a plain integer, so that 0
// can stand for "not yet" in seconds().
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Closes and deletes the port's filter on every way out of run().
class CFilterLease {
 public:
  CFilterLease(CHostModule& oModule, uint32_t ulPort, CISourceFilter* pFilter)
      : m_oModule(oModule), m_ulPort(ulPort), m_pFilter(pFilter) {}
  // Closes before deleting, because the pointer is not to be used once the module has deleted the
  // filter.
  ~CFilterLease() {
    if (m_pFilter == nullptr) return;
    m_pFilter->closeDestSource();
    m_oModule.deleteSourceFilter(m_ulPort);
  }
  // A copy would close and delete the same filter a second time.
  CFilterLease(const CFilterLease&) = delete;
  CFilterLease& operator=(const CFilterLease&) = delete;

 private:
  CHostModule& m_oModule;
  uint32_t m_ulPort;
  CISourceFilter* m_pFilter;
};

// Expects two strings that differ. Sizes are compared first, so the byte loop runs on equal
// lengths only: "abXd" against "abcd" stops at offset 2, while 3 bytes against 4 reports the sizes
// and no offset.
std::string describeMismatch(const std::string& strGot, const std::string& strWant) {
  if (strGot.size() != strWant.size()) {
    return "MISMATCH: received " + std::to_string(strGot.size()) + " bytes, expected " +
           std::to_string(strWant.size());
  }
  size_t uAt = 0;
  while (uAt < strGot.size() && strGot[uAt] == strWant[uAt]) ++uAt;
  return "MISMATCH: first differing byte at offset " + std::to_string(uAt);
}

}  // namespace

// The buffer is sized from the member m_stOptions, since the parameter of that name has been moved
// from by then. Every job gets its result entry here, at the same index, so a job that is never
// reached still shows up in results().
CPortRunner::CPortRunner(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
                         uint32_t ulPort, std::vector<tagPortJob> vecJobs,
                         tagPortOptions stOptions)
    : m_oModule(oModule),
      m_oEvents(oEvents),
      m_oConsole(oConsole),
      m_ulPort(ulPort),
      m_vecJobs(std::move(vecJobs)),
      m_stOptions(std::move(stOptions)),
      m_vecBuffer(m_stOptions.ulCapacity) {
  for (const tagPortJob& stJob : m_vecJobs) {
    tagJobResult stResult;
    stResult.ulPort = m_ulPort;
    stResult.bFetch = stJob.enKind == tagPortJob::Kind::kFetch;
    stResult.strLabel = stJob.strLabel;
    m_vecResults.push_back(std::move(stResult));
  }
}

// Returns the label of the fetch in progress, or an empty string, in which case dSeconds is left
// untouched. Meant for another thread: run()'s own thread sits inside the transfer at that time.
std::string CPortRunner::waitingFor(double& dSeconds) const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  if (m_strWaitingFor.empty()) return std::string();
  dSeconds = std::chrono::duration<double>(Clock::now() - m_oWaitStart).count();
  return m_strWaitingFor;
}

std::vector<tagJobResult> CPortRunner::results() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_vecResults;
}

// Without an interrupt object the run cannot be stopped early.
bool CPortRunner::interrupted() const {
  return m_stOptions.pInterrupt != nullptr && m_stOptions.pInterrupt->requested();
}

// Returns false when the run should stop instead of fetching. The interval counts from the start
// of the previous fetch, not its end: with 2 s set, a transfer of 0.5 s leaves 1.5 s to wait, and
// one of 3 s leaves none. The first fetch never waits.
bool CPortRunner::waitForInterval() {
  if (!m_bFetchedBefore || m_stOptions.dIntervalSeconds <= 0) return !interrupted();
  const auto oDue = m_oLastFetch + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(m_stOptions.dIntervalSeconds));
  const double dLeft = std::chrono::duration<double>(oDue - Clock::now()).count();
  if (dLeft <= 0) return !interrupted();
  // waitFor() yields true when the interrupt came during the wait, hence the negation.
  if (m_stOptions.pInterrupt != nullptr) return !m_stOptions.pInterrupt->waitFor(dLeft);
  std::this_thread::sleep_for(std::chrono::duration<double>(dLeft));
  return true;
}

// 0 in either field means "not yet": before the start the answer is 0.0, during the run it is the
// time so far, and afterwards it stays fixed. A start at 2000000000 ns and an end at 5500000000 ns
// give 3.5.
double CPortRunner::seconds() const {
  const int64_t llStart = m_llStartNs.load();
  if (llStart == 0) return 0.0;
  const int64_t llEnd = m_llEndNs.load();
  return static_cast<double>((llEnd != 0 ? llEnd : nowNs()) - llStart) / 1e9;
}

void CPortRunner::run() {
  m_llStartNs = nowNs();
  const std::string strName = "zq-host port " + std::to_string(m_ulPort);
  CISourceFilter* pFilter = m_oModule.createSourceFilter(m_ulPort, strName);
  if (pFilter == nullptr) {
    fail("port " + std::to_string(m_ulPort) + ": createSourceFilter gave no filter");
  } else {
    // Taken before openDestSource, so a filter that fails to open is closed and deleted as well.
    CFilterLease oLease(m_oModule, m_ulPort, pFilter);
    const uint32_t ulOpen = pFilter->openDestSource();
    if (ulOpen != SRC_OK) {
      fail("port " + std::to_string(m_ulPort) + ": openDestSource returned " +
           std::to_string(ulOpen));
    } else {
      driveFilter(*pFilter);
    }
  }
  // Whatever did not come out is accounted for, so the totals add up; once
  // interrupted, what was still on its way stays "not run".
  if (!interrupted()) {
    // failJob() does not touch the deque, so it can be walked here; the clear below also empties
    // it after an interrupt.
    for (const tagPending& stPending : m_dqPending) failJob(stPending.uJob, "no picture came out");
  }
  m_dqPending.clear();
  m_llEndNs = nowNs();
}

void CPortRunner::driveFilter(CISourceFilter& oFilter) {
  const std::string strPort = "port " + std::to_string(m_ulPort);
  bool bAnyFetch = false;
  for (const tagPortJob& stJob : m_vecJobs) bAnyFetch |= stJob.enKind == tagPortJob::Kind::kFetch;
  if (bAnyFetch) {
    // readDataPacket does nothing, and fetches no URL, until the head slot
    // of the queue has storage, which only a push gives. An empty picture
    // gives it and yields no packet and no sequence number.
    static const char s_cNothing = 0;
    const uint32_t ulPrime = oFilter.sendDataPacket(&s_cNothing, 0, 0);
    if (ulPrime != SRC_OK) {
      fail(strPort + ": cannot prepare the filter for fetching: sendDataPacket of an empty "
           "picture returned " + std::to_string(ulPrime));
      // Pushes are given up too, not just the fetches, so each job adds an error of its own to the
      // one above.
      for (size_t uJob = 0; uJob < m_vecJobs.size(); ++uJob) failJob(uJob, "not run");
      return;
    }
    m_uQueueRoom = PICTURE_QUEUE_SLOTS - 1;  // the empty picture may still hold a slot
  }

  size_t uNext = 0;
  int iIdle = 0;
  for (;;) {
    if (interrupted()) return;
    // Pushes run ahead of the reads as far as the queue has room, and stop at the first fetch in
    // the list. A push that fails leaves nothing pending, so the loop simply goes on to the next
    // job.
    while (uNext < m_vecJobs.size() && m_vecJobs[uNext].enKind == tagPortJob::Kind::kPush &&
           m_dqPending.size() < m_uQueueRoom) {
      pushJob(oFilter, uNext++);
    }
    Read enRead = Read::kNone;
    // A fetch starts only when nothing is pending and no picture is half read. The module fetches
    // only once it has nothing left to cut, and fetchJob() relies on the next packet being its
    // own.
    if (m_dqPending.empty() && !m_oAssembler.inPicture()) {
      if (uNext == m_vecJobs.size()) return;
      if (m_vecJobs[uNext].enKind == tagPortJob::Kind::kFetch) {
        if (!waitForInterval()) return;
        if (fetchJob(oFilter, uNext++)) continue;
        enRead = Read::kFatal;
      }
    }
    // kFatal is already set when fetchJob() failed; reading again would overwrite it and lose the
    // stop.
    if (enRead != Read::kFatal) enRead = readOne(oFilter);
    if (enRead == Read::kFatal) {
      // Jobs not yet begun are failed here; those still pending are left for run() to settle.
      for (; uNext < m_vecJobs.size(); ++uNext) failJob(uNext, "not run");
      return;
    }
    if (enRead == Read::kPacket) {
      // Any packet restarts the count, so a large picture that keeps coming is never taken for
      // lost. At the limit only the oldest pending job is given up, and the next one gets a full
      // count of its own.
      iIdle = 0;
    } else if (++iIdle >= STALL_POLLS && !m_dqPending.empty()) {
      settleLost("no packet came for it in " + std::to_string(STALL_POLLS) + " polls");
      iIdle = 0;
    }
  }
}

void CPortRunner::pushJob(CISourceFilter& oFilter, size_t uJob) {
  const tagPortJob& stJob = m_vecJobs[uJob];
  const std::string& strBytes = *stJob.pBytes;
  ++m_ullBegun;
  if (strBytes.empty()) {
    failJob(uJob, "is empty: a picture of 0 bytes yields no packets, so it was not pushed");
    return;
  }
  // Marked before the call, so that since() returns only lines logged from this push on and an
  // earlier drop is not blamed on it.
  const size_t uMark = m_oEvents.mark(m_ulPort);
  const auto oStart = Clock::now();
  const uint32_t ulResult =
      oFilter.sendDataPacket(strBytes.data(), static_cast<uint32_t>(strBytes.size()), 0);
  // The same code can have other causes, so the size is checked before it is named as the reason;
  // anything else falls through to the plain message below.
  if (ulResult == SRC_ERR_INVALID_PARAM && strBytes.size() >= PICTURE_BUF_SIZE) {
    failJob(uJob, std::to_string(strBytes.size()) +
                      " bytes: the module refuses pushed pictures of 2 MiB (2097152 bytes) or "
                      "more (sendDataPacket returned 2)");
    return;
  }
  if (ulResult != SRC_OK) {
    failJob(uJob, "sendDataPacket returned " + std::to_string(ulResult));
    return;
  }
  for (const std::string& strLine : m_oEvents.since(m_ulPort, uMark)) {
    if (isQueueFullLine(strLine)) {
      failJob(uJob, "dropped by the module: its queue of 16 pictures was full");
      return;
    }
  }
  // The number is used up only here: a refused or dropped picture gets none, and counting it would
  // shift every later match by one.
  m_dqPending.push_back({uJob, m_ulNextSeq++, oStart});
}

bool CPortRunner::fetchJob(CISourceFilter& oFilter, size_t uJob) {
  const tagPortJob& stJob = m_vecJobs[uJob];
  const size_t uMark = m_oEvents.mark(m_ulPort);
  tagFetchReport stStale;
  m_oEvents.takeFetchReport(m_ulPort, stStale);  // only this fetch's report counts
  ++m_ullBegun;
  m_oLastFetch = Clock::now();
  m_bFetchedBefore = true;
  // Queued before the transfer, because a picture of one packet reaches onPicture() inside the
  // loop below. The number is only borrowed at this point; it is used up further down, once a
  // picture has really begun.
  m_dqPending.push_back({uJob, m_ulNextSeq, m_oLastFetch});
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_strWaitingFor = stJob.strLabel;
    m_oWaitStart = m_oLastFetch;
  }
  oFilter.setLocalAddr(stJob.strUrl, 0);
  // With nothing left to cut, the next call fetches the URL (the whole
  // transfer runs inside it) and the call after it brings the picture's
  // first packet, or nothing when the fetch gave no picture.
  Read enRead = Read::kNone;
  for (int iCall = 0; iCall < 2; ++iCall) {
    enRead = readOne(oFilter);
    if (enRead == Read::kFatal) break;
    if (!m_oAssembler.inPicture() && m_dqPending.empty()) break;  // done in one packet
  }
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_strWaitingFor.clear();
  }
  // The job stays in m_dqPending, and run() fails it at the end.
  if (enRead == Read::kFatal) return false;
  // Either the first packets are in and driveFilter() reads the rest, or onPicture() has already
  // settled the job.
  if (m_oAssembler.inPicture() || m_dqPending.empty()) {
    ++m_ulNextSeq;
    return true;
  }
  // No picture came, so the entry is taken back and m_ulNextSeq stays: if this fetch expected
  // number 7, the next one expects 7 again.
  const tagPending stPending = m_dqPending.back();
  m_dqPending.pop_back();
  // Copied without the lock: after construction only settle() writes the results, on this same
  // thread.
  tagJobResult stResult = m_vecResults[uJob];
  stResult.stFailure = m_oEvents.fetchFailure(m_ulPort, uMark);
  stResult.bHasReport = m_oEvents.takeFetchReport(m_ulPort, stResult.stReport);
  stResult.lStatus = stResult.stFailure.lStatus;
  // The error lines come first; the report's status fills in when they name none.
  if (stResult.lStatus < 0 && stResult.bHasReport && stResult.stReport.lStatus > 0) {
    stResult.lStatus = stResult.stReport.lStatus;
  }
  stResult.dMs = std::chrono::duration<double, std::milli>(Clock::now() - stPending.oStart).count();
  std::string strWhy = stResult.stFailure.strText;
  if (strWhy.empty()) strWhy = "the server sent an empty body, and an empty picture has no packets";
  // The module's own refusal of a page says "not a picture" itself.
  failJob(uJob, strWhy.rfind("not a picture", 0) == 0 ? strWhy : "no picture: " + strWhy,
          std::move(stResult));
  return true;
}

CPortRunner::Read CPortRunner::readOne(CISourceFilter& oFilter) {
  CDataPacket stPacket{};
  stPacket.setBufferAddr(m_vecBuffer.data());
  // The length goes both ways: the capacity on the way in, the packet's size on the way out.
  stPacket.setBufferLen(m_stOptions.ulCapacity);
  const uint32_t ulResult = oFilter.readDataPacket(&stPacket);
  if (ulResult == SRC_ERR_NO_PACKET) return Read::kNone;
  const std::string strPort = "port " + std::to_string(m_ulPort);
  if (ulResult != SRC_OK) {
    fail(strPort + ": readDataPacket returned " + std::to_string(ulResult));
    return Read::kFatal;
  }
  const uint32_t ulLength = stPacket.getBufferLen();
  // Checked before the bytes are used, since dumpHeader() and the assembler would read past the
  // buffer.
  if (ulLength > m_stOptions.ulCapacity) {
    fail(strPort + ": readDataPacket reports a packet of " + std::to_string(ulLength) +
         " bytes in a buffer of " + std::to_string(m_stOptions.ulCapacity));
    return Read::kFatal;
  }
  ++m_ullPackets;
  if (m_stOptions.bDump) dumpHeader(m_vecBuffer.data(), ulLength);
  switch (m_oAssembler.feed(m_vecBuffer.data(), ulLength)) {
    case CPacketAssembler::Feed::kPicture:
      onPicture();
      break;
    case CPacketAssembler::Feed::kError:
      // Not fatal: reading goes on, and a job whose picture was spoiled is settled later as one
      // that gave no picture.
      fail(strPort + ": broken packet stream: " + m_oAssembler.lastError());
      break;
    case CPacketAssembler::Feed::kPartial:
      break;
  }
  return Read::kPacket;
}

void CPortRunner::onPicture() {
  const uint32_t ulSeq = m_oAssembler.pictureSeq();
  // Pictures come out in sequence order, so a higher number means the earlier ones are gone. With
  // 4, 5 and 6 pending, picture 6 settles 4 and 5 as lost and is then matched to its own job.
  while (!m_dqPending.empty() && m_dqPending.front().ulSeq < ulSeq) {
    settleLost("its packets never made a whole picture");
  }
  if (m_dqPending.empty() || m_dqPending.front().ulSeq != ulSeq) {
    fail("port " + std::to_string(m_ulPort) + ": picture " + std::to_string(ulSeq) +
         " came out, but no push or fetch was waiting for it");
    return;
  }
  const tagPending stPending = m_dqPending.front();
  m_dqPending.pop_front();
  const tagPortJob& stJob = m_vecJobs[stPending.uJob];
  const std::string& strPicture = m_oAssembler.picture();
  tagJobResult stResult = m_vecResults[stPending.uJob];
  stResult.ulSeq = ulSeq;
  stResult.ullBytes = strPicture.size();
  stResult.ulPackets = m_oAssembler.picturePackets();
  stResult.dMs = std::chrono::duration<double, std::milli>(Clock::now() - stPending.oStart).count();
  std::string strStatus;
  if (stJob.enKind == tagPortJob::Kind::kFetch) {
    // Fetches on a port run one after the other: the lines the module
    // logged last are this picture's.
    stResult.lStatus = m_oEvents.takeFetchStatus(m_ulPort);
    stResult.bHasReport = m_oEvents.takeFetchReport(m_ulPort, stResult.stReport);
    if (stResult.lStatus < 0 && stResult.bHasReport) stResult.lStatus = stResult.stReport.lStatus;
    if (stResult.lStatus >= 0) strStatus = "HTTP " + std::to_string(stResult.lStatus) + "  ";
  }
  stResult.stInfo = inspectPicture(strPicture, stResult.stReport.strContentType);
  // The summary's bytes are what the packets carried, as its packets are:
  // a refused or mismatched picture counts there too (not in pictures).
  m_ullBytes += strPicture.size();

  // Applies to fetches alone; a pushed file is judged by whether its bytes come back unchanged,
  // whatever they hold.
  if (stJob.enKind == tagPortJob::Kind::kFetch && !stResult.stInfo.strNotPicture.empty()) {
    std::string strWhat = stResult.stInfo.strNotPicture;
    if (!stResult.stReport.strContentType.empty()) {
      strWhat += " (" + stResult.stReport.strContentType + ")";
    }
    const std::string strAnswered =
        stResult.lStatus >= 0 ? "HTTP " + std::to_string(stResult.lStatus) + " with " : "with ";
    failJob(stPending.uJob,
            "not a picture: the server answered " + strAnswered + strWhat + ", " +
                counted(strPicture.size(), "byte"),
            std::move(stResult));
    return;
  }
  std::string strVerdict = stJob.pBytes ? "matched" : "received";
  bool bGood = true;
  if (stJob.pBytes && strPicture != *stJob.pBytes) {
    strVerdict = describeMismatch(strPicture, *stJob.pBytes);
    bGood = false;
  }
  std::string strWritten;
  // Comes before the verdict is acted on, so a mismatched picture is written too and can be looked
  // at. A failed write counts as an error but does not fail the job.
  if (!m_stOptions.strOutDir.empty() && !stJob.strOutName.empty()) {
    const std::string strName = withExtension(stJob.strOutName, stResult.stInfo);
    const std::string strPath = m_stOptions.strOutDir + "/" + strName;
    std::ofstream oFile(strPath, std::ios::binary | std::ios::trunc);
    oFile.write(strPicture.data(), static_cast<std::streamsize>(strPicture.size()));
    // Catches a failed open as well, which leaves the stream in a failed state.
    if (!oFile) {
      fail("cannot write " + strPath);
    } else {
      strWritten = "  -> " + strName;
      // A name whose extension does not fit the bytes gets theirs: said
      // here, so that nobody looks for the file by the name given.
      if (strName != stJob.strOutName) {
        strWritten += " (" + stResult.stInfo.strFormat + " bytes: " + stResult.stInfo.strExtension +
                      " added to the name)";
      }
      stResult.strFile = strName;
    }
  }
  // Holds only numbers and fixed words; the label and file name, which can be of any length, are
  // appended as strings below.
  char acLine[160];
  snprintf(acLine, sizeof(acLine), "port %u  picture %u  %s  %s  %.1f ms  ",
           static_cast<unsigned>(m_ulPort), static_cast<unsigned>(ulSeq),
           counted(strPicture.size(), "byte").c_str(),
           counted(stResult.ulPackets, "packet").c_str(), stResult.dMs);
  const std::string strLine = acLine + strStatus + strVerdict + "  " +
                              describePicture(stResult.stInfo) + "  " + stJob.strLabel +
                              strWritten;
  if (!bGood) {
    failJob(stPending.uJob, strVerdict, std::move(stResult), strLine);
    return;
  }
  ++m_ullSettled;
  ++m_ullPictures;
  stResult.enState = tagJobResult::State::kPicture;
  // With a callback set, showing the result is left to it.
  if (!m_stOptions.bQuiet && !m_stOptions.fnOnResult) m_oConsole.line(strLine);
  settle(stPending.uJob, std::move(stResult));
}

void CPortRunner::dumpHeader(const char* pcPacket, uint32_t ulLength) {
  tagImagePacketHead stHead;
  memset(&stHead, 0, sizeof(stHead));
  // Copies no more than the packet holds; after the memset, fields beyond a short packet read as
  // zero.
  memcpy(&stHead, pcPacket, ulLength < sizeof(stHead) ? ulLength : sizeof(stHead));
  char acLine[256];
  snprintf(acLine, sizeof(acLine),
           "port %u  seq %u  index %u  first %d  last %d  code %u  head %u  payload %u  "
           "length %u  | %s",
           static_cast<unsigned>(m_ulPort), static_cast<unsigned>(stHead.pictureSeq()),
           static_cast<unsigned>(stHead.packetIndex()), stHead.isFirstPacket() ? 1 : 0,
           stHead.isLastPacket() ? 1 : 0, static_cast<unsigned>(stHead.packetCode()),
           static_cast<unsigned>(stHead.ucHeadCode), static_cast<unsigned>(stHead.payloadLen()),
           static_cast<unsigned>(ulLength), formatHeadHex(stHead).c_str());
  m_oConsole.line(acLine);
}

// Needs a non-empty m_dqPending; both callers check that first.
void CPortRunner::settleLost(const std::string& strWhy) {
  failJob(m_dqPending.front().uJob, strWhy);
  m_dqPending.pop_front();
}

// bQuiet silences the message only; the error is counted either way.
void CPortRunner::fail(const std::string& strText, bool bQuiet) {
  if (!bQuiet) m_oConsole.error(strText);
  ++m_ullErrors;
}

void CPortRunner::failJob(size_t uJob, const std::string& strWhy) {
  failJob(uJob, strWhy, m_vecResults[uJob]);
}

// stResult carries what the caller already learned, such as status and time. strLine, when given,
// replaces the printed message, while strReason keeps strWhy. Nothing is printed if bFailureInRow
// is set and a callback is there to show the failure.
void CPortRunner::failJob(size_t uJob, const std::string& strWhy, tagJobResult stResult,
                          const std::string& strLine) {
  fail(strLine.empty() ? "port " + std::to_string(m_ulPort) + ": " + m_vecJobs[uJob].strLabel +
                             ": " + strWhy
                       : strLine,
       m_stOptions.bFailureInRow && m_stOptions.fnOnResult != nullptr);
  ++m_ullSettled;
  stResult.enState = tagJobResult::State::kFailed;
  stResult.strReason = strWhy;
  settle(uJob, std::move(stResult));
}

// The lock is released before the callback runs, so the callback may call results() or
// waitingFor() without deadlocking on the mutex.
void CPortRunner::settle(size_t uJob, tagJobResult stResult) {
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_vecResults[uJob] = stResult;
  }
  if (m_stOptions.fnOnResult) m_stOptions.fnOnResult(stResult);
}
