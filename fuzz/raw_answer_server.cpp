#include "raw_answer_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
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
  SSL* pSsl;          // null over plain HTTP
  std::string strIn;  // bytes of requests not yet answered
  bool bReading;      // false once stalled: nothing more is read
};

void sendRaw(int iFd, const char* pcBytes, size_t uSize) {
  size_t uSent = 0;
  while (uSent < uSize) {
    const ssize_t lSent = send(iFd, pcBytes + uSent, uSize - uSent, MSG_NOSIGNAL);
    if (lSent <= 0) return;  // the client went away or stopped reading: its business
    uSent += static_cast<size_t>(lSent);
  }
}

// Over TLS the records are made in memory (the connection's write BIO) and
// then go out as the plain bytes do, in one send: a server that writes
// record by record, encrypting between them, would leave gaps in which an
// answer's excess has not arrived yet when the client looks for it, and no
// client can tell excess that comes after its next request from the answer.
void flushTls(const tagConn& stConn) {
  if (stConn.pSsl == nullptr) return;
  BIO* pOut = SSL_get_wbio(stConn.pSsl);
  char* pcData = nullptr;
  const long lSize = BIO_get_mem_data(pOut, &pcData);
  if (lSize > 0) sendRaw(stConn.iFd, pcData, static_cast<size_t>(lSize));
  BIO_reset(pOut);
}

void sendAll(const tagConn& stConn, const std::string& strBytes) {
  if (stConn.pSsl == nullptr) {
    sendRaw(stConn.iFd, strBytes.data(), strBytes.size());
    return;
  }
  if (!strBytes.empty() && SSL_write(stConn.pSsl, strBytes.data(), static_cast<int>(strBytes.size())) <= 0) return;
  flushTls(stConn);
}

// Bytes of the connection as they come, after TLS; 0 or less at its end.
long receive(const tagConn& stConn, char* pcBuffer, size_t uSize) {
  if (stConn.pSsl == nullptr) return static_cast<long>(recv(stConn.iFd, pcBuffer, uSize, 0));
  return SSL_read(stConn.pSsl, pcBuffer, static_cast<int>(uSize));
}

// Closes with a reset rather than the normal close, and without the
// TIME_WAIT state a normal close leaves behind.
void closeWithReset(tagConn& stConn) {
  const linger stLinger{1, 0};
  setsockopt(stConn.iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
  close(stConn.iFd);
  SSL_free(stConn.pSsl);
  stConn.iFd = -1;
  stConn.pSsl = nullptr;
}

// The normal close; over TLS announced with close_notify unless bNotify is
// false.
void closeNormally(tagConn& stConn, bool bNotify) {
  if (stConn.pSsl != nullptr && bNotify) {
    SSL_shutdown(stConn.pSsl);
    flushTls(stConn);
  }
  close(stConn.iFd);
  SSL_free(stConn.pSsl);
  stConn.iFd = -1;
  stConn.pSsl = nullptr;
}

}  // namespace

CRawAnswerServer::CRawAnswerServer(const std::string& strCertStem) {
  if (!strCertStem.empty()) {
    // OpenSSL writes with write(): a client that went away must not end
    // the process.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    if (pContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(pContext, (strCertStem + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pContext, (strCertStem + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
      fail("the raw answer server cannot use the certificate " + strCertStem);
    }
    m_pSslContext = pContext;
  }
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
  SSL_CTX_free(static_cast<SSL_CTX*>(m_pSslContext));
}

std::string CRawAnswerServer::url(const std::string& strPath) const {
  return std::string(m_pSslContext != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_iPort) + strPath;
}

const std::string& CRawAnswerServer::followUpBody() {
  static const std::string s_strBody = "the next picture, whole\n";
  return s_strBody;
}

void CRawAnswerServer::beginRound(std::string strRaw, EnEnding enEnding, bool bTlsFin) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_strRaw = std::move(strRaw);
  m_enEnding = enEnding;
  m_bTlsFin = bTlsFin;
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
        for (tagConn& stConn : vecConns) closeWithReset(stConn);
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
        tagConn stConn{iFd, nullptr, "", true};
        if (m_pSslContext != nullptr) {
          // The handshake here, in this thread: the module's side is prompt,
          // and a client that stops half-way costs the time-out at most.
          setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &stTimeout, sizeof(stTimeout));
          stConn.pSsl = SSL_new(static_cast<SSL_CTX*>(m_pSslContext));
          if (stConn.pSsl == nullptr || SSL_set_fd(stConn.pSsl, iFd) != 1 || SSL_accept(stConn.pSsl) != 1) {
            closeWithReset(stConn);
          } else {
            BIO* pOut = BIO_new(BIO_s_mem());
            if (pOut == nullptr) fail("no memory BIO");
            SSL_set0_wbio(stConn.pSsl, pOut);  // from now on records are made in memory
          }
        }
        if (stConn.iFd >= 0) vecConns.push_back(std::move(stConn));
      }
    }
    // Connections accepted just now are not in vecPoll: their turn comes
    // with the next poll.
    for (size_t i = 2; i < vecPoll.size(); ++i) {
      if (vecPoll[i].revents == 0) continue;
      tagConn& stConn = vecConns[i - 2];
      char acBuffer[4096];
      const long lRead = receive(stConn, acBuffer, sizeof(acBuffer));
      if (lRead <= 0) {
        closeNormally(stConn, false);
        continue;
      }
      stConn.strIn.append(acBuffer, static_cast<size_t>(lRead));
      // What TLS has decrypted already, poll() no longer sees.
      while (stConn.pSsl != nullptr && SSL_pending(stConn.pSsl) > 0) {
        const long lMore = receive(stConn, acBuffer, sizeof(acBuffer));
        if (lMore <= 0) break;
        stConn.strIn.append(acBuffer, static_cast<size_t>(lMore));
      }
      size_t uEnd;
      while (stConn.bReading && stConn.iFd >= 0 && (uEnd = stConn.strIn.find("\r\n\r\n")) != std::string::npos) {
        stConn.strIn.erase(0, uEnd + 4);
        std::string strRaw;
        EnEnding enEnding;
        bool bTlsFin;
        {
          std::lock_guard<std::mutex> oLock(m_oMutex);
          ++m_ulRequests;
          strRaw = m_strRaw;
          enEnding = m_enEnding;
          bTlsFin = m_bTlsFin && stConn.pSsl != nullptr;
        }
        if (bAnswered) {
          sendAll(stConn, strFollowUp);
          continue;
        }
        bAnswered = true;
        sendAll(stConn, strRaw);
        switch (enEnding) {
          case EnEnding::kClose: closeNormally(stConn, true); break;
          case EnEnding::kReset:
            if (bTlsFin) {
              closeNormally(stConn, false);
            } else {
              closeWithReset(stConn);
            }
            break;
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
