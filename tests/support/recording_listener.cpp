/*
 * A single background thread polls a wake pipe, the listening socket and the accepted clients, and
 * adds what it reads to a byte count and a capped text. A client whose data contains a blank line
 * gets a fixed 502 answer and is closed. Readers on other threads get the count and the text under
 * the mutex, while the connection count is atomic. The destructor closes the pipe's write end and
 * joins the thread before it closes the descriptors that the thread polls.
 */
#include "recording_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zqtest {

CRecordingListener::CRecordingListener() {
  m_iListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t uLen = sizeof(stAddr);
  if (m_iListenFd < 0 || bind(m_iListenFd, reinterpret_cast<sockaddr*>(&stAddr), uLen) != 0 ||
      listen(m_iListenFd, 16) != 0 ||
      getsockname(m_iListenFd, reinterpret_cast<sockaddr*>(&stAddr), &uLen) != 0 ||
      pipe2(m_aiWakePipe, O_CLOEXEC) != 0) {
    if (m_iListenFd >= 0) close(m_iListenFd);
    throw std::runtime_error("recording listener: cannot listen on 127.0.0.1");
  }
  m_iPort = ntohs(stAddr.sin_port);
  m_oThread = std::thread([this] { run(); });
}

CRecordingListener::~CRecordingListener() {
  // The closed pipe wakes the thread (POLLHUP on its end).
  close(m_aiWakePipe[1]);
  m_aiWakePipe[1] = -1;
  m_oThread.join();
  close(m_aiWakePipe[0]);
  close(m_iListenFd);
}

size_t CRecordingListener::bytes() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_uBytes;
}

std::string CRecordingListener::received() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_strReceived;
}

void CRecordingListener::run() {
  // The text is kept for each client, so a blank line split over two reads is still found and data
  // from different clients cannot form one.
  struct tagClient {
    int iFd;
    std::string strSeen;
  };
  std::vector<tagClient> vecClients;
  for (;;) {
    // Rebuilt each round with two fixed entries first, so entry i belongs to vecClients[i - 2].
    std::vector<pollfd> vecPoll = {{m_aiWakePipe[0], POLLIN, 0}, {m_iListenFd, POLLIN, 0}};
    for (const tagClient& stClient : vecClients) vecPoll.push_back({stClient.iFd, POLLIN, 0});
    if (poll(vecPoll.data(), vecPoll.size(), 100) < 0) continue;
    // Tests for any event, since poll() reports POLLHUP without being asked and the pipe never
    // carries data.
    if (vecPoll[0].revents != 0) break;
    if (vecPoll[1].revents & POLLIN) {
      const int iFd = accept4(m_iListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (iFd >= 0) {
        vecClients.push_back({iFd, ""});
        ++m_uConnections;
      }
    }
    // Backwards, so that erasing a client does not shift those still to be visited: with three
    // clients i runs 4, 3, 2. A client accepted this round has no entry in vecPoll yet and waits
    // for the next one.
    for (size_t i = vecPoll.size(); i-- > 2;) {
      if (vecPoll[i].revents == 0) continue;
      tagClient& stClient = vecClients[i - 2];
      char acBuf[4096];
      const ssize_t iRead = read(stClient.iFd, acBuf, sizeof(acBuf));
      bool bDone = iRead <= 0;
      if (iRead > 0) {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        m_uBytes += static_cast<size_t>(iRead);
        m_strReceived.append(acBuf, static_cast<size_t>(iRead));
        // Only the text is capped. With 4000 bytes stored, a read of 1000 leaves 4096 in the text,
        // while the count goes to 5000.
        if (m_strReceived.size() > 4096) m_strReceived.resize(4096);
        stClient.strSeen.append(acBuf, static_cast<size_t>(iRead));
      }
      if (!bDone && stClient.strSeen.find("\r\n\r\n") != std::string::npos) {
        static const char s_acAnswer[] =
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The minus one leaves out the string's terminating zero.
        if (write(stClient.iFd, s_acAnswer, sizeof(s_acAnswer) - 1) < 0) {
          // The client is gone: closed below all the same.
        }
        bDone = true;
      }
      if (bDone) {
        close(stClient.iFd);
        vecClients.erase(vecClients.begin() + static_cast<long>(i - 2));
      }
    }
  }
  // Clients that never completed a request are still open when the loop ends.
  for (const tagClient& stClient : vecClients) close(stClient.iFd);
}

}  // namespace zqtest
