/*
 * Listens on one port per camera and relays each accepted connection to a single upstream port on
 * loopback, adding delay, rate caps and faults on the way. Each relayed direction has a reader
 * thread that queues timed chunks and a writer thread that sends them once due; requests seen
 * going up decide whether the answer coming down is cut. One thread accepts for all cameras, and
 * another applies idle and away faults and reaps finished connections. Threads stop by polling
 * shared flags, and sockets are closed only after their threads are joined.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nat_netns.h"

namespace zqtest {

namespace {

using Clock = std::chrono::steady_clock;
// Every wait inside the proxy is cut into steps of this, so that an end
// or a fault is seen within it.
constexpr auto STEP = std::chrono::milliseconds(50);
// The same step as STEP, as the int that poll takes; the two must stay equal.
constexpr int STEP_MS = 50;
constexpr size_t READ_CHUNK = 16384;
// Paced writes go out in pieces of at most this, and of a twentieth of a
// second of the camera's rate at most, so that a rate cap is smooth.
constexpr size_t PACE_PIECE = 4096;
// Keeps very slow rates from splitting into tiny writes: at 1000 bytes per second a twentieth is
// 50 bytes, so 256 go instead, one piece about every 256 ms.
constexpr size_t PACE_PIECE_MIN = 256;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Closing a socket whose linger time is 0 resets its connection (RST)
// instead of ending it with FIN.
void closeByReset(int iFd) {
  linger stLinger{1, 0};
  setsockopt(iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
  close(iFd);
}

enum class EChunk { DATA, END, RESET };

struct tagChunk {
  Clock::time_point tDue;
  EChunk eKind;
  std::string strBytes;
};

// One direction of a connection: what its reader took, waiting for its
// writer until the delay has passed.
struct tagPipe {
  // Guards all the other fields here; oReady is waited on with it.
  std::mutex oMutex;
  std::condition_variable oReady;
  std::deque<tagChunk> dqChunks;
  Clock::time_point tLastDue{};
  bool bEnded = false;  // the writer passed an end on
};

}  // namespace

// Lock order: a pipe's mutex may be taken while oMutex is held, as watchLoop does through
// blackHole, so oMutex must never be taken while holding a pipe's mutex. oPaceMutex is held alone.
struct CFaultProxy::CImpl {
  // The sockets are set before the threads start and closed after they are joined, so they need no
  // lock. The flags are atomic because readers, writers and the watch thread all use them.
  struct tagConnection {
    uint32_t ulCamera = 0;
    int iClient = -1;
    int iUpstream = -1;  // -1: accepted while away, never forwarded
    std::atomic<bool> bDone{false};
    std::atomic<bool> bBlackHole{false};
    // Reset at the close, once the connection's threads have ended: a
    // socket is closed only when no thread uses it any more.
    std::atomic<bool> bResetClient{false};
    std::atomic<bool> bResetUpstream{false};
    std::atomic<int64_t> llLastNs{0};
    // The answer to the last request: cut or not, bytes passed so far.
    std::atomic<bool> bCutThis{false};
    std::atomic<uint64_t> ullAnswerBytes{0};
    // Touched by the client's reader thread alone, so it is not atomic.
    uint32_t ulHeadTail = 0;  // last bytes of the request stream, for "\r\n\r\n"
    tagPipe stUp;             // client to server
    tagPipe stDown;           // server to client
    std::vector<std::thread> vecThreads;
    std::atomic<int> iRunning{0};
  };

  // The socket and port are fixed once the constructor is done and are read without a lock. The
  // away fields belong to oMutex, but tNextSend belongs to oPaceMutex.
  struct tagCamera {
    int iListenFd = -1;
    uint16_t usPort = 0;
    Clock::time_point tAwayUntil{};
    EAwayFault eAway = EAwayFault::BLACK_HOLE;
    Clock::time_point tNextSend{};  // its rate cap's clock
  };

  uint16_t usUpstreamPort;
  tagFaultPlan stPlan;
  std::string strAddress;
  std::vector<tagCamera> vecCameras;

  std::atomic<bool> bStopping{false};
  mutable std::mutex oMutex;  // the lists, the cameras' away times and counts, the random source
  std::list<std::unique_ptr<tagConnection>> lstConnections;
  tagProxyCounts stCounts;
  std::mt19937 oRandom;
  std::mutex oPaceMutex;  // the rate caps' clocks
  Clock::time_point tUplinkNext{};
  std::thread oAcceptThread;
  std::thread oWatchThread;

  void touch(tagConnection* pConn) { pConn->llLastNs.store(nowNs()); }

  bool away(uint32_t ulCamera, EAwayFault* peHow) {
    // Takes oMutex itself, and the mutex is not recursive, so callers must not hold it.
    std::lock_guard<std::mutex> oLock(oMutex);
    const tagCamera& stCamera = vecCameras[ulCamera];
    *peHow = stCamera.eAway;
    return Clock::now() < stCamera.tAwayUntil;
  }

  // Ends a connection: both sides closed with FIN, or the client reset
  // (within a step, when the connection's threads have ended).
  void end(tagConnection* pConn, bool bReset) {
    // The flag is set before the test of bDone, so a reset asked for after the connection has
    // ended still counts, as long as finish has not read it. The reverse does not hold: a later
    // call without reset never clears it.
    if (bReset) pConn->bResetClient.store(true);
    if (pConn->bDone.exchange(true)) return;
    // On a reset the client's socket is left alone, because a shutdown would send FIN ahead of the
    // RST. Its threads then notice bDone at their next poll or wait step.
    if (!bReset) shutdown(pConn->iClient, SHUT_RDWR);
    if (pConn->iUpstream >= 0) shutdown(pConn->iUpstream, SHUT_RDWR);
    // Notified without the pipe's mutex, so a writer just about to wait can miss it; its wait is
    // bounded by STEP, which makes that cost 50 ms at most.
    pConn->stUp.oReady.notify_all();
    pConn->stDown.oReady.notify_all();
  }

  void blackHole(tagConnection* pConn) {
    // The flag goes up before the queues are emptied. A reader already past its own check can
    // still queue a chunk afterwards, and the writer drops that one because it tests the flag
    // after taking it. Nothing lowers the flag again, so the connection stays silent even when the
    // camera's away time is over.
    pConn->bBlackHole.store(true);
    for (tagPipe* pPipe : {&pConn->stUp, &pConn->stDown}) {
      std::lock_guard<std::mutex> oLock(pPipe->oMutex);
      pPipe->dqChunks.clear();
    }
  }

  Clock::duration oneWayDelay() {
    uint32_t ulMs = stPlan.ulDelayMs;
    if (stPlan.ulJitterMs > 0) {
      std::lock_guard<std::mutex> oLock(oMutex);
      // Both bounds are included: a delay of 100 and a jitter of 40 give 100 to 140 ms.
      ulMs += std::uniform_int_distribution<uint32_t>(0, stPlan.ulJitterMs)(oRandom);
    }
    return std::chrono::milliseconds(ulMs);
  }

  void push(tagPipe* pPipe, EChunk eKind, std::string strBytes) {
    // Worked out before the pipe is locked, because oneWayDelay may take oMutex and the opposite
    // order could deadlock with blackHole.
    const Clock::time_point tDue = Clock::now() + oneWayDelay();
    std::lock_guard<std::mutex> oLock(pPipe->oMutex);
    // With a delay of 100 and a jitter of 40, a chunk read at 0 may be due at 140 and the next,
    // read at 10, at 110; the second is then raised to 140 and stays behind the first.
    pPipe->tLastDue = std::max(pPipe->tLastDue, tDue);  // jitter never reorders
    pPipe->dqChunks.push_back(tagChunk{pPipe->tLastDue, eKind, std::move(strBytes)});
    pPipe->oReady.notify_all();
  }

  // Counts request heads in the client's bytes; each one decides whether
  // its answer is cut.
  void sawRequestBytes(tagConnection* pConn, const char* pcBytes, size_t uLen) {
    for (size_t i = 0; i < uLen; ++i) {
      // A sliding window over the last four bytes. It lives in the connection, so a blank line
      // split between two reads is still found.
      pConn->ulHeadTail = (pConn->ulHeadTail << 8) | static_cast<uint8_t>(pcBytes[i]);
      if (pConn->ulHeadTail != 0x0D0A0D0Au) continue;
      bool bCut = false;
      {
        std::lock_guard<std::mutex> oLock(oMutex);
        ++stCounts.ullRequests;
        // The draw is below 1, so a share of 1 cuts every answer that gets long enough, while a
        // share of 0 takes nothing from the random source.
        bCut = stPlan.dCutShare > 0 &&
               std::uniform_real_distribution<double>(0, 1)(oRandom) < stPlan.dCutShare;
      }
      // Zeroed before the flag is set, so that passDown, which reads the flag first, never
      // measures a newly chosen cut against the previous answer's bytes.
      pConn->ullAnswerBytes.store(0);
      pConn->bCutThis.store(bCut);
    }
  }

  void readLoop(tagConnection* pConn, bool bUp) {
    const int iFrom = bUp ? pConn->iClient : pConn->iUpstream;
    tagPipe* pPipe = bUp ? &pConn->stUp : &pConn->stDown;
    std::vector<char> vecBuf(READ_CHUNK);
    while (!pConn->bDone.load() && !bStopping.load()) {
      pollfd stPoll{iFrom, POLLIN, 0};
      // The timeout brings the loop back to its stop flags even when the peer sends nothing.
      if (poll(&stPoll, 1, STEP_MS) <= 0) continue;
      const ssize_t iRead = recv(iFrom, vecBuf.data(), vecBuf.size(), 0);
      if (iRead < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (iRead <= 0) {
        if (pConn->bBlackHole.load() || pConn->iUpstream < 0) {
          end(pConn, false);  // nothing passes a black hole, an end neither
        } else {
          // The end travels through the queue like data, so it reaches the other side after the
          // bytes read before it and with the same delay. A read of 0 is a FIN; an error is passed
          // on as a reset.
          push(pPipe, iRead == 0 ? EChunk::END : EChunk::RESET, std::string());
        }
        return;
      }
      // The bytes are still read and then dropped, so the peer's sends go on succeeding while no
      // answer comes.
      if (pConn->bBlackHole.load()) continue;
      // Traffic in either direction restarts the idle time that watchLoop measures.
      touch(pConn);
      if (bUp) sawRequestBytes(pConn, vecBuf.data(), static_cast<size_t>(iRead));
      push(pPipe, EChunk::DATA, std::string(vecBuf.data(), static_cast<size_t>(iRead)));
    }
  }

  // When a paced piece of uLen bytes of camera ulCamera may go.
  Clock::time_point paceSlot(uint32_t ulCamera, size_t uLen) {
    // Books a place on the camera's clock and on the uplink clock that all cameras share, and
    // returns the later of the two. The caller sleeps after the lock is released, so a slow camera
    // does not block the others' bookings.
    if (stPlan.ullCameraBytesPerSec == 0 && stPlan.ullUplinkBytesPerSec == 0) return Clock::now();
    std::lock_guard<std::mutex> oLock(oPaceMutex);
    tagCamera& stCamera = vecCameras[ulCamera];
    // Starting from now means that quiet time earns no credit for a later burst.
    Clock::time_point tSend = Clock::now();
    if (stPlan.ullCameraBytesPerSec > 0) tSend = std::max(tSend, stCamera.tNextSend);
    if (stPlan.ullUplinkBytesPerSec > 0) tSend = std::max(tSend, tUplinkNext);
    const auto costOf = [uLen](uint64_t ullRate) {
      return std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(uLen) / static_cast<double>(ullRate)));
    };
    // Each clock moves on by the time the piece takes at its rate: 1000 bytes at 20000 bytes per
    // second push the next slot 50 ms later. The rate is tested first because 0 means no cap and
    // would be a division by zero.
    if (stPlan.ullCameraBytesPerSec > 0) stCamera.tNextSend = tSend + costOf(stPlan.ullCameraBytesPerSec);
    if (stPlan.ullUplinkBytesPerSec > 0) tUplinkNext = tSend + costOf(stPlan.ullUplinkBytesPerSec);
    return tSend;
  }

  // Sleeps until tUntil in steps; false when the connection ended meanwhile.
  bool sleepUntil(tagConnection* pConn, Clock::time_point tUntil) {
    while (Clock::now() < tUntil) {
      if (pConn->bDone.load() || bStopping.load()) return false;
      // If tUntil passes between the two clock readings the duration is negative, and sleep_for
      // returns at once.
      std::this_thread::sleep_for(std::min<Clock::duration>(STEP, tUntil - Clock::now()));
    }
    return !pConn->bDone.load();
  }

  bool writeAll(tagConnection* pConn, int iTo, const char* pcBytes, size_t uLen) {
    while (uLen > 0) {
      if (pConn->bDone.load() || bStopping.load()) return false;
      pollfd stPoll{iTo, POLLOUT, 0};
      if (poll(&stPoll, 1, STEP_MS) <= 0) continue;
      // POLLOUT promises some room, not room for all uLen bytes. MSG_DONTWAIT makes send take what
      // fits instead of blocking past the stop flags, and MSG_NOSIGNAL turns SIGPIPE into an error
      // return.
      const ssize_t iSent = send(iTo, pcBytes, uLen, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (iSent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (iSent <= 0) return false;
      pcBytes += iSent;
      uLen -= static_cast<size_t>(iSent);
    }
    return true;
  }

  // Passes an answer's bytes to the client: paced, and cut where the plan says.
  bool passDown(tagConnection* pConn, const std::string& strBytes) {
    size_t uLen = strBytes.size();
    bool bCut = false;
    if (pConn->bCutThis.load()) {
      const uint64_t ullSoFar = pConn->ullAnswerBytes.load();
      // With a cut after 1000 bytes and 600 already passed, a chunk of 700 is trimmed to 400 and
      // the connection ends after it. A chunk of 300 would pass whole, since 900 does not reach
      // the limit. Response headers count as answer bytes too.
      if (ullSoFar + uLen >= stPlan.ulCutAfterBytes) {
        uLen = stPlan.ulCutAfterBytes > ullSoFar ? stPlan.ulCutAfterBytes - ullSoFar : 0;
        bCut = true;
      }
    }
    size_t uMaxPiece = PACE_PIECE;
    if (stPlan.ullCameraBytesPerSec > 0) {
      // At 20000 bytes per second a piece is 1000 bytes, about 50 ms of traffic; from 81920
      // upwards it stays at 4096.
      uMaxPiece = std::clamp<size_t>(static_cast<size_t>(stPlan.ullCameraBytesPerSec / 20), PACE_PIECE_MIN,
                                     PACE_PIECE);
    }
    for (size_t uAt = 0; uAt < uLen;) {
      const size_t uPiece = std::min(uMaxPiece, uLen - uAt);
      if (!sleepUntil(pConn, paceSlot(pConn->ulCamera, uPiece))) return false;
      // Returns true although the rest is dropped: false would make writeLoop end the connection,
      // and a black hole has to stay open.
      if (pConn->bBlackHole.load()) return true;
      if (!writeAll(pConn, pConn->iClient, strBytes.data() + uAt, uPiece)) return false;
      uAt += uPiece;
      pConn->ullAnswerBytes.fetch_add(uPiece);
      touch(pConn);
    }
    if (bCut) {
      bool bReset = stPlan.eCut == ECutFault::RESET;
      {
        std::lock_guard<std::mutex> oLock(oMutex);
        ++stCounts.ullCutAnswers;
        // The count has just been raised, so the first cut answer is a reset, the second a FIN,
        // and so on, counted over all cameras.
        if (stPlan.eCut == ECutFault::IN_TURN) bReset = stCounts.ullCutAnswers % 2 == 1;
      }
      end(pConn, bReset);
      return false;
    }
    return true;
  }

  void writeLoop(tagConnection* pConn, bool bUp) {
    tagPipe* pPipe = bUp ? &pConn->stUp : &pConn->stDown;
    const int iTo = bUp ? pConn->iUpstream : pConn->iClient;
    while (!pConn->bDone.load() && !bStopping.load()) {
      tagChunk stChunk;
      {
        std::unique_lock<std::mutex> oLock(pPipe->oMutex);
        if (pPipe->dqChunks.empty() || pPipe->dqChunks.front().tDue > Clock::now()) {
          // Sleeps until the first chunk is due, but for one step at most, so that bDone and
          // bStopping are seen in time.
          const Clock::time_point tWake =
              pPipe->dqChunks.empty() ? Clock::now() + STEP
                                      : std::min(pPipe->dqChunks.front().tDue, Clock::now() + STEP);
          pPipe->oReady.wait_until(oLock, tWake);
          continue;
        }
        // The chunk is moved out so that the lock is free during the write; pacing may sleep
        // there, and the reader must be able to go on queuing.
        stChunk = std::move(pPipe->dqChunks.front());
        pPipe->dqChunks.pop_front();
      }
      // Ends and resets are swallowed here as well as data.
      if (pConn->bBlackHole.load()) continue;
      if (stChunk.eKind == EChunk::RESET) {
        // The other side was reset: so is this one.
        if (bUp) {
          pConn->bResetUpstream.store(true);
          end(pConn, false);
        } else {
          end(pConn, true);
        }
        return;
      }
      if (stChunk.eKind == EChunk::END) {
        // Closes one direction only, so an answer can still come down after the client has
        // finished sending.
        shutdown(iTo, SHUT_WR);
        bool bBoth = false;
        {
          std::lock_guard<std::mutex> oLock(pPipe->oMutex);
          // Each writer sets its own mark before it looks at the other's, so when both finish
          // together at least one sees both marks. If both do, the second call to end returns
          // early. The two pipes' locks are never held at once.
          pPipe->bEnded = true;
        }
        tagPipe* pOther = bUp ? &pConn->stDown : &pConn->stUp;
        {
          std::lock_guard<std::mutex> oLock(pOther->oMutex);
          bBoth = pOther->bEnded;
        }
        if (bBoth) end(pConn, false);
        return;
      }
      const bool bGoOn = bUp ? writeAll(pConn, iTo, stChunk.strBytes.data(), stChunk.strBytes.size())
                             : passDown(pConn, stChunk.strBytes);
      if (!bGoOn) {
        // After a cut, passDown has already ended the connection, so this call changes nothing and
        // a chosen reset stays in force.
        end(pConn, false);
        return;
      }
    }
  }

  void startConnection(uint32_t ulCamera, int iClient) {
    auto pConn = std::make_unique<tagConnection>();
    pConn->ulCamera = ulCamera;
    pConn->iClient = iClient;
    touch(pConn.get());
    EAwayFault eHow = EAwayFault::BLACK_HOLE;
    const bool bAway = away(ulCamera, &eHow);
    {
      // The lock is dropped before the connect below, so a slow connect does not hold up the other
      // threads.
      std::lock_guard<std::mutex> oLock(oMutex);
      ++stCounts.ullConnections;
      if (bAway) ++stCounts.ullAwayFaults;
    }
    if (bAway && eHow == EAwayFault::RESET) {
      // No thread has started and the connection is not in the list yet, so the socket can be
      // closed right here.
      closeByReset(iClient);
      return;
    }
    if (!bAway) {
      pConn->iUpstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in stAddr{};
      stAddr.sin_family = AF_INET;
      stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      stAddr.sin_port = htons(usUpstreamPort);
      if (pConn->iUpstream < 0 ||
          connect(pConn->iUpstream, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        if (pConn->iUpstream >= 0) close(pConn->iUpstream);
        closeByReset(iClient);
        return;
      }
      const int iOne = 1;
      // Without Nagle's algorithm small pieces leave at once, and the timing stays that of the
      // plan.
      setsockopt(pConn->iUpstream, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    } else {
      // An away connection has no upstream; its one thread just drains the client until it leaves
      // or the proxy stops.
      pConn->bBlackHole.store(true);
    }
    const int iOne = 1;
    setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    // Moving the unique_ptr into the list does not move the object, so the threads can keep this
    // pointer.
    tagConnection* pRaw = pConn.get();
    const auto runCounted = [pRaw](auto fnWork) {
      return [pRaw, fnWork]() {
        fnWork();
        pRaw->iRunning.fetch_sub(1);
      };
    };
    const int iThreads = pRaw->iUpstream >= 0 ? 4 : 1;
    // Set to the full number before any thread starts; counting up one by one could show 0 while
    // some are still to come.
    pRaw->iRunning.store(iThreads);
    pRaw->vecThreads.emplace_back(runCounted([this, pRaw] { readLoop(pRaw, true); }));
    if (pRaw->iUpstream >= 0) {
      pRaw->vecThreads.emplace_back(runCounted([this, pRaw] { writeLoop(pRaw, true); }));
      pRaw->vecThreads.emplace_back(runCounted([this, pRaw] { readLoop(pRaw, false); }));
      pRaw->vecThreads.emplace_back(runCounted([this, pRaw] { writeLoop(pRaw, false); }));
    }
    // Listed only now that vecThreads is complete, because watchLoop may join and free whatever it
    // finds in the list.
    std::lock_guard<std::mutex> oLock(oMutex);
    lstConnections.push_back(std::move(pConn));
  }

  void acceptLoop() {
    std::vector<pollfd> vecPoll;
    // Built in camera order, so an index here is also the camera's number.
    for (const tagCamera& stCamera : vecCameras) vecPoll.push_back(pollfd{stCamera.iListenFd, POLLIN, 0});
    while (!bStopping.load()) {
      if (poll(vecPoll.data(), vecPoll.size(), STEP_MS) <= 0) continue;
      for (size_t i = 0; i < vecPoll.size(); ++i) {
        if ((vecPoll[i].revents & POLLIN) == 0) continue;
        const int iClient = accept4(vecPoll[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (iClient >= 0) startConnection(static_cast<uint32_t>(i), iClient);
      }
    }
  }

  static void finish(tagConnection* pConn) {
    // Joining first matters because a closed descriptor's number can be given to a new socket,
    // which a thread still running would then use. The caller must make sure the threads are
    // ending, or this blocks.
    for (std::thread& oThread : pConn->vecThreads) oThread.join();
    if (pConn->bResetClient.load()) {
      closeByReset(pConn->iClient);
    } else {
      close(pConn->iClient);
    }
    if (pConn->iUpstream < 0) return;
    if (pConn->bResetUpstream.load()) {
      closeByReset(pConn->iUpstream);
    } else {
      close(pConn->iUpstream);
    }
  }

  // Idle faults, away faults on open connections, and the reaping of
  // connections whose threads have all ended.
  void watchLoop() {
    while (!bStopping.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Declared before the lock, so the connections are freed after the mutex is released.
      std::list<std::unique_ptr<tagConnection>> lstEnded;
      std::lock_guard<std::mutex> oLock(oMutex);
      const Clock::time_point tNow = Clock::now();
      const int64_t llNow = nowNs();
      for (auto it = lstConnections.begin(); it != lstConnections.end();) {
        tagConnection* pConn = it->get();
        if (pConn->iRunning.load() == 0) {
          // it++ steps on before splice moves the node to the other list, so the loop continues in
          // the right one.
          lstEnded.splice(lstEnded.end(), lstConnections, it++);
          continue;
        }
        ++it;
        if (pConn->bDone.load()) continue;
        const tagCamera& stCamera = vecCameras[pConn->ulCamera];
        // Tested before the idle fault, so a connection gets one of the two in a pass. Those
        // already black-holed are passed over by both tests and are not counted again.
        if (tNow < stCamera.tAwayUntil && !pConn->bBlackHole.load()) {
          ++stCounts.ullAwayFaults;
          if (stCamera.eAway == EAwayFault::RESET) {
            end(pConn, true);
          } else {
            blackHole(pConn);
          }
          continue;
        }
        if (stPlan.eIdle != EIdleFault::KEEP && !pConn->bBlackHole.load() &&
            llNow - pConn->llLastNs.load() >= static_cast<int64_t>(stPlan.ulIdleMs) * 1000000) {
          ++stCounts.ullIdleFaults;
          if (stPlan.eIdle == EIdleFault::CLOSE) {
            end(pConn, false);
          } else {
            blackHole(pConn);
          }
        }
      }
      // Runs under oMutex, which is fine because these threads have finished their work and need
      // no lock to return.
      for (auto& pConn : lstEnded) finish(pConn.get());
    }
  }
};

CFaultProxy::CFaultProxy(uint16_t usUpstreamPort, uint32_t ulCameras, const tagFaultPlan& stPlan,
                         const std::string& strListenAddress, const std::string& strListenNetns)
    : m_pImpl(std::make_unique<CImpl>()) {
  CImpl& o = *m_pImpl;
  o.usUpstreamPort = usUpstreamPort;
  o.stPlan = stPlan;
  o.strAddress = strListenAddress;
  // The same seed gives the same sequence of draws; which connection gets which draw still depends
  // on the order of the threads.
  o.oRandom.seed(stPlan.ulSeed);
  o.vecCameras.resize(ulCameras);
  {
    // A socket keeps the network namespace it was created in, so only the listeners are made in
    // this scope. The threads, which open the upstream sockets, start after it.
    CNetnsVisit oVisit(strListenNetns);
    for (CImpl::tagCamera& stCamera : o.vecCameras) {
      stCamera.iListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays 0, so the system picks a free one and getsockname reads it back.
      sockaddr_in stAddr{};
      stAddr.sin_family = AF_INET;
      socklen_t uLen = sizeof(stAddr);
      const bool bOk = stCamera.iListenFd >= 0 &&
                       inet_pton(AF_INET, strListenAddress.c_str(), &stAddr.sin_addr) == 1 &&
                       bind(stCamera.iListenFd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0 &&
                       listen(stCamera.iListenFd, 256) == 0 &&
                       getsockname(stCamera.iListenFd, reinterpret_cast<sockaddr*>(&stAddr), &uLen) == 0;
      if (!bOk) {
        // The destructor will not run after the throw, so the listeners made so far are closed
        // here; cameras not reached yet still hold -1.
        for (CImpl::tagCamera& stMade : o.vecCameras) {
          if (stMade.iListenFd >= 0) close(stMade.iListenFd);
        }
        throw std::runtime_error("fault proxy: cannot listen on " + strListenAddress + ": " +
                                 strerror(errno));
      }
      stCamera.usPort = ntohs(stAddr.sin_port);
    }
  }
  o.oAcceptThread = std::thread([&o] { o.acceptLoop(); });
  o.oWatchThread = std::thread([&o] { o.watchLoop(); });
}

CFaultProxy::~CFaultProxy() {
  CImpl& o = *m_pImpl;
  o.bStopping.store(true);
  // Once both threads are joined nobody else changes the list, so the loop below needs no lock.
  o.oAcceptThread.join();
  o.oWatchThread.join();
  for (auto& pConn : o.lstConnections) {
    // Must come before finish, which waits for the threads.
    o.end(pConn.get(), false);
    CImpl::finish(pConn.get());
  }
  for (CImpl::tagCamera& stCamera : o.vecCameras) close(stCamera.iListenFd);
}

// Needs no lock, as ports do not change after construction; a camera number out of range throws
// std::out_of_range.
uint16_t CFaultProxy::port(uint32_t ulCamera) const { return m_pImpl->vecCameras.at(ulCamera).usPort; }

std::string CFaultProxy::url(uint32_t ulCamera, const std::string& strPath) const {
  return "http://" + m_pImpl->strAddress + ":" + std::to_string(port(ulCamera)) + strPath;
}

void CFaultProxy::takeAway(uint32_t ulCamera, EAwayFault eHow, uint32_t ulForMs) {
  std::lock_guard<std::mutex> oLock(m_pImpl->oMutex);
  CImpl::tagCamera& stCamera = m_pImpl->vecCameras.at(ulCamera);
  stCamera.eAway = eHow;
  // Only records the time. watchLoop applies the fault to open connections on its next pass, and
  // startConnection to new ones. A later call replaces the earlier one, and 0 ms brings the camera
  // back at once.
  stCamera.tAwayUntil = Clock::now() + std::chrono::milliseconds(ulForMs);
}

tagProxyCounts CFaultProxy::counts() const {
  std::lock_guard<std::mutex> oLock(m_pImpl->oMutex);
  // Copied under the lock, so the counts belong to one moment.
  return m_pImpl->stCounts;
}

}  // namespace zqtest
