#include "raw_answer_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "fuzz_support.h"

namespace zqfuzz {

namespace {

// A write to a client that reads nothing more gives up after this long, so
// that the server's thread never hangs on one.
constexpr int SEND_TIMEOUT_S = 5;

struct tagConn {
  int iFd;
  std::string strIn;  // bytes of requests not yet answered
  bool bReading;      // false once stalled: nothing more is read
};

void sendAll(int iFd, const std::string& strBytes) {
  size_t uSent = 0;
  while (uSent < strBytes.size()) {
    const ssize_t lSent = send(iFd, strBytes.data() + uSent, strBytes.size() - uSent, MSG_NOSIGNAL);
    if (lSent <= 0) return;  // the client went away or stopped reading: its business
    uSent += static_cast<size_t>(lSent);
  }
}

// Closes with a reset rather than the normal close, and without the
// TIME_WAIT state a normal close leaves behind.
void closeWithReset(int iFd) {
  const linger stLinger{1, 0};
  setsockopt(iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
  close(iFd);
}

}  // namespace

CRawAnswerServer::CRawAnswerServer() {
  m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  stAddr.sin_port = 0;
  socklen_t uLen = sizeof(stAddr);
  if (m_iListen < 0 || bind(m_iListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
      listen(m_iListen, 16) != 0 || getsockname(m_iListen, reinterpret_cast<sockaddr*>(&stAddr), &uLen) != 0 ||
      pipe2(m_aiWake, O_CLOEXEC) != 0) {
    fail("the raw answer server cannot listen on 127.0.0.1");
  }
  m_iPort = ntohs(stAddr.sin_port);
  m_oThread = std::thread([this] { serve(); });
}

CRawAnswerServer::~CRawAnswerServer() {
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bStopping = true;
  }
  wake();
  m_oThread.join();
  close(m_iListen);
  close(m_aiWake[0]);
  close(m_aiWake[1]);
}

std::string CRawAnswerServer::url(const std::string& strPath) const {
  return "http://127.0.0.1:" + std::to_string(m_iPort) + strPath;
}

const std::string& CRawAnswerServer::followUpBody() {
  static const std::string s_strBody = "the next picture, whole\n";
  return s_strBody;
}

void CRawAnswerServer::beginRound(std::string strRaw, EnEnding enEnding) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_strRaw = std::move(strRaw);
  m_enEnding = enEnding;
  m_ulRequests = 0;
  ++m_ullRound;
}

uint32_t CRawAnswerServer::endRound() {
  std::unique_lock<std::mutex> oLock(m_oMutex);
  m_bEndRequested = true;
  wake();
  m_oChanged.wait(oLock, [this] { return m_ullRoundDone == m_ullRound; });
  return m_ulRequests;
}

void CRawAnswerServer::wake() {
  const char c = 1;
  if (write(m_aiWake[1], &c, 1) != 1) fail("cannot wake the raw answer server");
}

void CRawAnswerServer::serve() {
  const std::string strFollowUp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(followUpBody().size()) +
                                  "\r\n\r\n" + followUpBody();
  std::vector<tagConn> vecConns;
  bool bAnswered = false;  // the round's first request has had the raw answer
  for (;;) {
    std::vector<pollfd> vecPoll = {{m_aiWake[0], POLLIN, 0}, {m_iListen, POLLIN, 0}};
    for (const tagConn& stConn : vecConns) vecPoll.push_back({stConn.iFd, static_cast<short>(stConn.bReading ? POLLIN : 0), 0});
    if (poll(vecPoll.data(), vecPoll.size(), -1) < 0) continue;

    if (vecPoll[0].revents != 0) {
      char acDrain[64];
      if (read(m_aiWake[0], acDrain, sizeof(acDrain)) < 0) continue;
      std::lock_guard<std::mutex> oLock(m_oMutex);
      if (m_bStopping || m_bEndRequested) {
        for (const tagConn& stConn : vecConns) closeWithReset(stConn.iFd);
        vecConns.clear();
        bAnswered = false;
        m_bEndRequested = false;
        m_ullRoundDone = m_ullRound;
        m_oChanged.notify_all();
        if (m_bStopping) return;
      }
      continue;
    }
    if (vecPoll[1].revents != 0) {
      const int iFd = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (iFd >= 0) {
        const int iOne = 1;
        setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        const timeval stTimeout{SEND_TIMEOUT_S, 0};
        setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stTimeout, sizeof(stTimeout));
        vecConns.push_back({iFd, "", true});
      }
    }
    // Connections accepted just now are not in vecPoll: their turn comes
    // with the next poll.
    for (size_t i = 2; i < vecPoll.size(); ++i) {
      if (vecPoll[i].revents == 0) continue;
      tagConn& stConn = vecConns[i - 2];
      char acBuffer[4096];
      const ssize_t lRead = recv(stConn.iFd, acBuffer, sizeof(acBuffer), 0);
      if (lRead <= 0) {
        close(stConn.iFd);
        stConn.iFd = -1;
        continue;
      }
      stConn.strIn.append(acBuffer, static_cast<size_t>(lRead));
      size_t uEnd;
      while (stConn.bReading && stConn.iFd >= 0 && (uEnd = stConn.strIn.find("\r\n\r\n")) != std::string::npos) {
        stConn.strIn.erase(0, uEnd + 4);
        std::string strRaw;
        EnEnding enEnding;
        {
          std::lock_guard<std::mutex> oLock(m_oMutex);
          ++m_ulRequests;
          strRaw = m_strRaw;
          enEnding = m_enEnding;
        }
        if (bAnswered) {
          sendAll(stConn.iFd, strFollowUp);
          continue;
        }
        bAnswered = true;
        sendAll(stConn.iFd, strRaw);
        switch (enEnding) {
          case EnEnding::kClose: close(stConn.iFd); stConn.iFd = -1; break;
          case EnEnding::kReset: closeWithReset(stConn.iFd); stConn.iFd = -1; break;
          case EnEnding::kKeepAlive: break;
          case EnEnding::kStall: stConn.bReading = false; break;
        }
      }
    }
    std::vector<tagConn> vecOpen;
    for (tagConn& stConn : vecConns) {
      if (stConn.iFd >= 0) vecOpen.push_back(std::move(stConn));
    }
    vecConns.swap(vecOpen);
  }
}

}  // namespace zqfuzz
