#include "port_runner.h"

#include <stdio.h>
#include <string.h>

#include <fstream>

#include "console.h"
#include "host_module.h"
#include "module_events.h"

namespace {

using Clock = std::chrono::steady_clock;

// Idle polls (each about 15 ms inside the module) with a picture still
// owed before it counts as lost; far beyond any real delay.
constexpr int STALL_POLLS = 1000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Closes and deletes the port's filter on every way out of run().
class CFilterLease {
 public:
  CFilterLease(CHostModule& oModule, uint32_t ulPort, CISourceFilter* pFilter)
      : m_oModule(oModule), m_ulPort(ulPort), m_pFilter(pFilter) {}
  ~CFilterLease() {
    if (m_pFilter == nullptr) return;
    m_pFilter->closeDestSource();
    m_oModule.deleteSourceFilter(m_ulPort);
  }
  CFilterLease(const CFilterLease&) = delete;
  CFilterLease& operator=(const CFilterLease&) = delete;

 private:
  CHostModule& m_oModule;
  uint32_t m_ulPort;
  CISourceFilter* m_pFilter;
};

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

CPortRunner::CPortRunner(CHostModule& oModule, CModuleEvents& oEvents, CConsole& oConsole,
                         uint32_t ulPort, std::vector<tagPortJob> vecJobs,
                         tagPortOptions stOptions)
    : m_oModule(oModule),
      m_oEvents(oEvents),
      m_oConsole(oConsole),
      m_ulPort(ulPort),
      m_vecJobs(std::move(vecJobs)),
      m_stOptions(std::move(stOptions)),
      m_vecBuffer(m_stOptions.ulCapacity) {}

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
    CFilterLease oLease(m_oModule, m_ulPort, pFilter);
    const uint32_t ulOpen = pFilter->openDestSource();
    if (ulOpen != SRC_OK) {
      fail("port " + std::to_string(m_ulPort) + ": openDestSource returned " +
           std::to_string(ulOpen));
    } else {
      driveFilter(*pFilter);
    }
  }
  // Whatever did not come out is accounted for, so the totals add up.
  for (const tagPending& stPending : m_dqPending) failJob(stPending.uJob, "no picture came out");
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
      for (size_t uJob = 0; uJob < m_vecJobs.size(); ++uJob) failJob(uJob, "not run");
      return;
    }
    m_uQueueRoom = PICTURE_QUEUE_SLOTS - 1;  // the empty picture may still hold a slot
  }

  size_t uNext = 0;
  int iIdle = 0;
  for (;;) {
    while (uNext < m_vecJobs.size() && m_vecJobs[uNext].enKind == tagPortJob::Kind::kPush &&
           m_dqPending.size() < m_uQueueRoom) {
      pushJob(oFilter, uNext++);
    }
    Read enRead = Read::kNone;
    if (m_dqPending.empty() && !m_oAssembler.inPicture()) {
      if (uNext == m_vecJobs.size()) return;
      if (m_vecJobs[uNext].enKind == tagPortJob::Kind::kFetch) {
        if (fetchJob(oFilter, uNext++)) continue;
        enRead = Read::kFatal;
      }
    }
    if (enRead != Read::kFatal) enRead = readOne(oFilter);
    if (enRead == Read::kFatal) {
      for (; uNext < m_vecJobs.size(); ++uNext) failJob(uNext, "not run");
      return;
    }
    if (enRead == Read::kPacket) {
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
  if (strBytes.empty()) {
    failJob(uJob, "is empty: a picture of 0 bytes yields no packets, so it was not pushed");
    return;
  }
  const size_t uMark = m_oEvents.mark(m_ulPort);
  const auto oStart = Clock::now();
  const uint32_t ulResult =
      oFilter.sendDataPacket(strBytes.data(), static_cast<uint32_t>(strBytes.size()), 0);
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
  m_dqPending.push_back({uJob, m_ulNextSeq++, oStart});
}

bool CPortRunner::fetchJob(CISourceFilter& oFilter, size_t uJob) {
  const tagPortJob& stJob = m_vecJobs[uJob];
  const size_t uMark = m_oEvents.mark(m_ulPort);
  m_dqPending.push_back({uJob, m_ulNextSeq, Clock::now()});
  oFilter.setLocalAddr(stJob.strUrl, 0);
  // With nothing left to cut, the next call fetches the URL (the whole
  // transfer runs inside it) and the call after it brings the picture's
  // first packet, or nothing when the fetch gave no picture.
  for (int iCall = 0; iCall < 2; ++iCall) {
    if (readOne(oFilter) == Read::kFatal) return false;
    if (!m_oAssembler.inPicture() && m_dqPending.empty()) break;  // done in one packet
  }
  if (m_oAssembler.inPicture() || m_dqPending.empty()) {
    ++m_ulNextSeq;
    return true;
  }
  m_dqPending.pop_back();
  std::string strWhy = m_oEvents.fetchFailure(m_ulPort, uMark);
  if (strWhy.empty()) strWhy = "the server sent an empty body, and an empty picture has no packets";
  failJob(uJob, "no picture: " + strWhy);
  return true;
}

CPortRunner::Read CPortRunner::readOne(CISourceFilter& oFilter) {
  CDataPacket stPacket{};
  stPacket.setBufferAddr(m_vecBuffer.data());
  stPacket.setBufferLen(m_stOptions.ulCapacity);
  const uint32_t ulResult = oFilter.readDataPacket(&stPacket);
  if (ulResult == SRC_ERR_NO_PACKET) return Read::kNone;
  const std::string strPort = "port " + std::to_string(m_ulPort);
  if (ulResult != SRC_OK) {
    fail(strPort + ": readDataPacket returned " + std::to_string(ulResult));
    return Read::kFatal;
  }
  const uint32_t ulLength = stPacket.getBufferLen();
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
      fail(strPort + ": broken packet stream: " + m_oAssembler.lastError());
      break;
    case CPacketAssembler::Feed::kPartial:
      break;
  }
  return Read::kPacket;
}

void CPortRunner::onPicture() {
  const uint32_t ulSeq = m_oAssembler.pictureSeq();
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
  const double dMs =
      std::chrono::duration<double, std::milli>(Clock::now() - stPending.oStart).count();

  std::string strVerdict = stJob.pBytes ? "matched" : "received";
  bool bGood = true;
  if (stJob.pBytes && strPicture != *stJob.pBytes) {
    strVerdict = describeMismatch(strPicture, *stJob.pBytes);
    bGood = false;
  }
  std::string strWritten;
  if (!m_stOptions.strOutDir.empty() && !stJob.strOutName.empty()) {
    const std::string strPath = m_stOptions.strOutDir + "/" + stJob.strOutName;
    std::ofstream oFile(strPath, std::ios::binary | std::ios::trunc);
    oFile.write(strPicture.data(), static_cast<std::streamsize>(strPicture.size()));
    if (!oFile) {
      fail("cannot write " + strPath);
    } else {
      strWritten = "  -> " + stJob.strOutName;
    }
  }
  char acLine[160];
  snprintf(acLine, sizeof(acLine), "port %u  picture %u  %zu bytes  %u packets  %.1f ms  ",
           static_cast<unsigned>(m_ulPort), static_cast<unsigned>(ulSeq), strPicture.size(),
           static_cast<unsigned>(m_oAssembler.picturePackets()), dMs);
  std::string strStatus;
  if (stJob.enKind == tagPortJob::Kind::kFetch) {
    // Fetches on a port run one after the other: the status the module
    // logged last is this picture's.
    const long lStatus = m_oEvents.takeFetchStatus(m_ulPort);
    if (lStatus >= 0) strStatus = "HTTP " + std::to_string(lStatus) + "  ";
  }
  const std::string strLine = acLine + strStatus + strVerdict + "  " + stJob.strLabel + strWritten;
  ++m_ullSettled;
  if (!bGood) {
    fail(strLine);
    return;
  }
  if (!m_stOptions.bQuiet) m_oConsole.line(strLine);
  ++m_ullPictures;
  m_ullBytes += strPicture.size();
}

void CPortRunner::dumpHeader(const char* pcPacket, uint32_t ulLength) {
  tagImagePacketHead stHead;
  memset(&stHead, 0, sizeof(stHead));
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

void CPortRunner::settleLost(const std::string& strWhy) {
  failJob(m_dqPending.front().uJob, strWhy);
  m_dqPending.pop_front();
}

void CPortRunner::fail(const std::string& strText) {
  m_oConsole.error(strText);
  ++m_ullErrors;
}

void CPortRunner::failJob(size_t uJob, const std::string& strWhy) {
  fail("port " + std::to_string(m_ulPort) + ": " + m_vecJobs[uJob].strLabel + ": " + strWhy);
  ++m_ullSettled;
}
