/*
 * Listens on a loopback port and plays back the answers a responder function returns, over plain
 * TCP or TLS. One thread accepts connections and starts a serving thread for each, which reads a
 * request header, asks the responder, writes the bytes at the requested pace and then carries out
 * the answer's closing action. CStream hides whether the bytes pass through OpenSSL. The mutex
 * guards the stop flag and the list of open sockets, through which the destructor wakes blocked
 * threads before it joins them.
 */
#include "raw_camera.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zqtest {

struct CRawCamera::tagTls {
  SSL_CTX* pCtx = nullptr;
  ~tagTls() { SSL_CTX_free(pCtx); }
};

namespace {

// One connection's byte stream, plain or TLS.
class CStream {
 public:
  // Takes ownership of pSsl, which is null for plain TCP, but not of the socket: serve() closes
  // that itself after the stream is gone.
  CStream(int iSocket, SSL* pSsl) : m_iSocket(iSocket), m_pSsl(pSsl) {}
  ~CStream() { SSL_free(m_pSsl); }
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  bool write(const char* pcData, size_t uLength) {
    while (uLength > 0) {
      // Either call may take only part of the data, so the loop goes on from where it stopped.
      const long lSent = m_pSsl != nullptr
                             ? SSL_write(m_pSsl, pcData, static_cast<int>(uLength))
                             : static_cast<long>(send(m_iSocket, pcData, uLength, MSG_NOSIGNAL));
      if (lSent <= 0) return false;
      pcData += lSent;
      uLength -= static_cast<size_t>(lSent);
    }
    return true;
  }
  // Reads up to and with the blank line that ends a request's header.
  bool readRequest(std::string& strRequest) {
    strRequest.clear();
    char cByte = 0;
    while (strRequest.size() < 65536) {
      // One byte at a time, so that nothing beyond the blank line is consumed and a following
      // request stays intact for the next call.
      const long lRead = m_pSsl != nullptr ? SSL_read(m_pSsl, &cByte, 1)
                                           : static_cast<long>(recv(m_iSocket, &cByte, 1, 0));
      if (lRead <= 0) return false;
      strRequest += cByte;
      if (strRequest.size() >= 4 && strRequest.compare(strRequest.size() - 4, 4, "\r\n\r\n") == 0) {
        return true;
      }
    }
    return false;
  }
  // A TLS 1.3 message after the answer: a ticket or a KeyUpdate.
  bool sendPostHandshake(ERawAfter enAfter) {
    if (m_pSsl == nullptr) return true;
    // These calls only queue the message; SSL_do_handshake below is what sends it.
    const int iQueued =
        enAfter == ERawAfter::TICKET
            ? SSL_new_session_ticket(m_pSsl)
            : SSL_key_update(m_pSsl, enAfter == ERawAfter::KEY_UPDATE ? SSL_KEY_UPDATE_NOT_REQUESTED
                                                                      : SSL_KEY_UPDATE_REQUESTED);
    return iQueued == 1 && SSL_do_handshake(m_pSsl) == 1;
  }
  void closeNotify() {
    if (m_pSsl != nullptr) SSL_shutdown(m_pSsl);
  }

 private:
  int m_iSocket;
  SSL* m_pSsl;
};

}  // namespace

std::string rawAnswer(const std::string& strBody, const std::string& strHeaders, bool bNoLength) {
  std::string strAnswer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n" + strHeaders;
  // The search is case-sensitive. A body of 5 bytes without a header of its own gets
  // "Content-Length: 5"; with bNoLength the client must find the end some other way, such as the
  // close.
  if (!bNoLength && strHeaders.find("Content-Length:") == std::string::npos) {
    strAnswer += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
  }
  return strAnswer + "\r\n" + strBody;
}

CRawCamera::CRawCamera(RawResponder fnRespond, const std::string& strCertStem)
    : m_fnRespond(std::move(fnRespond)) {
  // OpenSSL writes with write(): a client gone before a ticket or a
  // KeyUpdate went out must cost an error, not the test process.
  signal(SIGPIPE, SIG_IGN);
  if (!strCertStem.empty()) {
    m_pTls = std::make_unique<tagTls>();
    m_pTls->pCtx = SSL_CTX_new(TLS_server_method());
    if (m_pTls->pCtx == nullptr ||
        SSL_CTX_use_certificate_chain_file(m_pTls->pCtx, (strCertStem + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_pTls->pCtx, (strCertStem + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("raw camera: cannot load " + strCertStem);
    }
  }
  m_iListen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t uLength = sizeof(stAddr);
  // The port was left 0, so bind picks a free one and getsockname reads it back into stAddr.
  if (m_iListen < 0 || bind(m_iListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
      listen(m_iListen, 16) != 0 ||
      getsockname(m_iListen, reinterpret_cast<sockaddr*>(&stAddr), &uLength) != 0) {
    if (m_iListen >= 0) close(m_iListen);
    throw std::runtime_error("raw camera: cannot listen on 127.0.0.1");
  }
  m_iPort = ntohs(stAddr.sin_port);
  // Started last, since acceptLoop() uses the listening socket and the members set above.
  m_oAcceptThread = std::thread(&CRawCamera::acceptLoop, this);
}

// The lock must be released before the joins, because serve() takes it at its end. The accept
// thread is joined first, so m_vecThreads can no longer grow while it is walked.
CRawCamera::~CRawCamera() {
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bStopping = true;
    for (int iSocket : m_vecSockets) shutdown(iSocket, SHUT_RDWR);
  }
  m_oStopping.notify_all();
  shutdown(m_iListen, SHUT_RDWR);
  m_oAcceptThread.join();
  for (std::thread& oThread : m_vecThreads) oThread.join();
  close(m_iListen);
}

std::string CRawCamera::url(const std::string& strPath) const {
  return std::string(m_pTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_iPort) +
         strPath;
}

bool CRawCamera::pause(uint32_t ulMs) {
  std::unique_lock<std::mutex> oLock(m_oMutex);
  // wait_for returns the flag's value, so the result is true only when the time ran out without a
  // stop.
  return !m_oStopping.wait_for(oLock, std::chrono::milliseconds(ulMs),
                               [this] { return m_bStopping; });
}

void CRawCamera::acceptLoop() {
  for (;;) {
    const int iSocket = accept(m_iListen, nullptr, nullptr);
    if (iSocket < 0) return;  // stopping: the listening socket was shut down
    std::lock_guard<std::mutex> oLock(m_oMutex);
    // A connection accepted after the destructor walked m_vecSockets would never be shut down, and
    // its thread could block the join.
    if (m_bStopping) {
      close(iSocket);
      return;
    }
    m_vecSockets.push_back(iSocket);
    m_vecThreads.emplace_back(&CRawCamera::serve, this, iSocket, ++m_iConnections);
  }
}

void CRawCamera::serve(int iSocket, int iConnection) {
  SSL* pSsl = nullptr;
  if (m_pTls) {
    pSsl = SSL_new(m_pTls->pCtx);
    if (pSsl != nullptr && (SSL_set_fd(pSsl, iSocket) != 1 || SSL_accept(pSsl) != 1)) {
      SSL_free(pSsl);
      pSsl = nullptr;
    }
  }
  {
    CStream oStream(iSocket, pSsl);
    std::string strRequest;
    // False only when TLS was wanted and the handshake failed, which left pSsl null; plain TCP has
    // both sides false.
    bool bGoOn = (pSsl != nullptr) == static_cast<bool>(m_pTls);
    while (bGoOn && oStream.readRequest(strRequest)) {
      // Runs on the connection's thread without the lock, so a responder may be called by several
      // threads at once.
      const tagRawAnswer stAnswer = m_fnRespond(iConnection, ++m_iRequests, strRequest);
      if (!stAnswer.vecPauses.empty()) {
        size_t uFrom = 0;
        for (size_t uPause : stAnswer.vecPauses) {
          // Keeps the offsets rising and within the answer. For 10 bytes and pauses {4, 2, 20}
          // they become 4, 4 and 10: bytes 0-3, a wait, nothing, a wait, bytes 4-9, a wait.
          uPause = std::min(std::max(uPause, uFrom), stAnswer.strBytes.size());
          bGoOn = bGoOn && oStream.write(&stAnswer.strBytes[uFrom], uPause - uFrom) &&
                  pause(stAnswer.ulDripMs);
          uFrom = uPause;
        }
        bGoOn = bGoOn && oStream.write(stAnswer.strBytes.data() + uFrom,
                                       stAnswer.strBytes.size() - uFrom);
      } else if (stAnswer.ulDripMs == 0) {
        bGoOn = oStream.write(stAnswer.strBytes.data(), stAnswer.strBytes.size());
      } else {
        // At least 1, or the loop would never advance. With 10 bytes and a step of 4 the pieces
        // are 4, 4 and 2, with a wait after each.
        const size_t uStep = std::max<size_t>(stAnswer.ulDripBytes, 1);
        for (size_t u = 0; bGoOn && u < stAnswer.strBytes.size(); u += uStep) {
          bGoOn = oStream.write(&stAnswer.strBytes[u],
                                std::min(uStep, stAnswer.strBytes.size() - u)) &&
                  pause(stAnswer.ulDripMs);
        }
      }
      // A pause ended by the destructor leads here as well as a failed write.
      if (!bGoOn) {
        ++m_iCutOff;
        break;
      }
      switch (stAnswer.enAfter) {
        case ERawAfter::KEEP: break;
        case ERawAfter::TICKET:
        case ERawAfter::KEY_UPDATE:
        case ERawAfter::KEY_UPDATE_ASKED: bGoOn = oStream.sendPostHandshake(stAnswer.enAfter); break;
        case ERawAfter::CLOSE: oStream.closeNotify(); bGoOn = false; break;
        case ERawAfter::CLOSE_ABRUPTLY: bGoOn = false; break;
        case ERawAfter::RESET: {
          const linger stLinger{1, 0};  // the close below then resets
          setsockopt(iSocket, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
          bGoOn = false;
          break;
        }
        case ERawAfter::HOLD:
          // Each wait ends early on a stop, so the destructor is not held up for the full second.
          while (pause(1000)) {
          }
          bGoOn = false;
          break;
      }
    }
  }
  ERR_clear_error();
  // The socket leaves the list under the lock before it is closed, so the destructor cannot shut
  // down a descriptor number that has since been reused.
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_vecSockets.erase(std::remove(m_vecSockets.begin(), m_vecSockets.end(), iSocket),
                     m_vecSockets.end());
  close(iSocket);
}

}  // namespace zqtest
