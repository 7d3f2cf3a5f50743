/*
 * Accepts connections on one thread and serves each on its own, splitting the input into request
 * heads and answering with either the built-in picture or the scripted pieces. The connection
 * records, their descriptors and the stop condition share one mutex, and blocking reads and writes
 * run outside it. Closing a descriptor and setting it to -1 happen together under that mutex, so
 * the destructor can shut down what is still open. It then joins the acceptor, then the connection
 * threads, and frees the TLS objects last.
 */
#include "scripted_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zqtest {

namespace {

// A write that the client does not take gives up after this long, so that
// no thread hangs on a client that went away.
constexpr int SEND_TIMEOUT_S = 5;
// A request's head longer than this is not one.
constexpr size_t MAX_REQUEST_BYTES = 65536;

SSL_CTX* sslContext(void* pContext) { return static_cast<SSL_CTX*>(pContext); }

std::string goodAnswer() {
  const std::string& strBody = CScriptedCamera::nextPicture();
  return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
         std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
}

}  // namespace

// Held through a unique_ptr, so its address stays the same when the vector grows; the connection's
// thread keeps a reference to it.
struct CScriptedCamera::tagConnection {
  int iFd = -1;  // closed only under the camera's mutex
  SSL* pSsl = nullptr;
  std::thread oThread;
};

const std::string& CScriptedCamera::nextPicture() {
  // Built once, on first use, even when several connection threads ask at the same time.
  static const std::string s_strPicture = [] {
    std::string strOut(6000, '\0');
    uint32_t ulSeed = 2025;
    for (char& c : strOut) {
      // Unsigned arithmetic wraps modulo 2^32, so the bytes are the same in every run. From 2025
      // the first step gives 1235389550; shifted by 16 that is 18850, whose low byte is 0xA2.
      ulSeed = ulSeed * 1103515245u + 12345u;
      c = static_cast<char>(ulSeed >> 16);
    }
    return strOut;
  }();
  return s_strPicture;
}

CScriptedCamera::CScriptedCamera(const tagScriptedCameraOptions& stOptions)
    : m_stOptions(stOptions) {
  // A client that closes while an answer is written must not end the test
  // process: OpenSSL writes with write(), without MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  if (!m_stOptions.strCertStem.empty()) {
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    m_pSslContext = pContext;
    if (pContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(pContext, (m_stOptions.strCertStem + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pContext, (m_stOptions.strCertStem + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      // A throwing constructor gets no destructor call, and the context is a plain pointer, so
      // each failure path frees it by hand.
      SSL_CTX_free(pContext);
      throw std::runtime_error("scripted camera: cannot use the certificate " +
                               m_stOptions.strCertStem);
    }
  }
  m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t uLen = sizeof(stAddr);
  if (m_iListen < 0 ||
      bind(m_iListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
      listen(m_iListen, 16) != 0 ||
      getsockname(m_iListen, reinterpret_cast<sockaddr*>(&stAddr), &uLen) != 0) {
    if (m_iListen >= 0) close(m_iListen);
    SSL_CTX_free(sslContext(m_pSslContext));
    throw std::runtime_error("scripted camera: cannot listen on 127.0.0.1");
  }
  m_iPort = ntohs(stAddr.sin_port);
  m_oAcceptor = std::thread([this] { acceptLoop(); });
}

CScriptedCamera::~CScriptedCamera() {
  // Set before the mutex is taken, so that acceptLoop() either registered its connection in time
  // for the shutdown below or sees the flag and drops it.
  m_bStopping = true;
  {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    // Wakes every thread blocked in a read or a write.
    for (const auto& pConn : m_vecConnections) {
      if (pConn->iFd >= 0) shutdown(pConn->iFd, SHUT_RDWR);
    }
  }
  m_oStopped.notify_all();
  m_oAcceptor.join();  // no connection is added after this
  for (const auto& pConn : m_vecConnections) pConn->oThread.join();
  // Only after the joins, since a thread may use its SSL object until it ends. Records of finished
  // connections are kept until here too.
  for (const auto& pConn : m_vecConnections) SSL_free(pConn->pSsl);
  close(m_iListen);
  SSL_CTX_free(sslContext(m_pSslContext));
}

std::string CScriptedCamera::url(const std::string& strPath,
                                 const std::string& strUserInfo) const {
  // The user info goes in as given, without escaping.
  return std::string(m_pSslContext != nullptr ? "https" : "http") + "://" +
         (strUserInfo.empty() ? "" : strUserInfo + "@") + "127.0.0.1:" + std::to_string(m_iPort) +
         strPath;
}

bool CScriptedCamera::pause(uint32_t ulMs) {
  std::unique_lock<std::mutex> oLock(m_oMutex);
  return !m_oStopped.wait_for(oLock, std::chrono::milliseconds(ulMs),
                              [this] { return m_bStopping.load(); });
}

void CScriptedCamera::acceptLoop() {
  while (!m_bStopping) {
    pollfd stPoll{m_iListen, POLLIN, 0};
    // The short timeout lets the loop notice the stop flag within about 50 ms, because the
    // destructor does not shut down the listening socket.
    if (poll(&stPoll, 1, 50) <= 0) continue;
    const int iFd = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (iFd < 0) continue;
    const int iOne = 1;
    // Without this, the system may hold back a small piece and merge it with the next one, which
    // would blur the script's boundaries and pauses.
    setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    const timeval stTimeout{SEND_TIMEOUT_S, 0};
    setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stTimeout, sizeof(stTimeout));
    ++m_ulConnections;
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_bStopping) {
      close(iFd);
      return;
    }
    m_vecConnections.push_back(std::make_unique<tagConnection>());
    tagConnection& stConn = *m_vecConnections.back();
    stConn.iFd = iFd;
    // Starts while the mutex is held. The record is already filled in, and serve() waits at its
    // first lock until this round is over.
    stConn.oThread = std::thread([this, &stConn] {
      serve(stConn);
      // The client went, or sent no TLS, or the camera stops: closed.
      std::lock_guard<std::mutex> oDone(m_oMutex);
      // Already -1 when serve() closed the connection itself.
      if (stConn.iFd >= 0) close(stConn.iFd);
      stConn.iFd = -1;
    });
  }
}

void CScriptedCamera::serve(tagConnection& stConn) {
  SSL* const pSsl =
      m_pSslContext != nullptr ? SSL_new(sslContext(m_pSslContext)) : nullptr;
  {
    // Stored in the record because the destructor frees it; no return path in this method does.
    std::lock_guard<std::mutex> oLock(m_oMutex);
    stConn.pSsl = pSsl;
  }
  if (pSsl != nullptr && (SSL_set_fd(pSsl, stConn.iFd) != 1 || SSL_accept(pSsl) != 1)) return;
  // Repeats until all bytes are out. A client that stops reading makes a write fail after the send
  // timeout, and false then ends the connection.
  const auto fnWrite = [&](const std::string& strBytes) {
    size_t uDone = 0;
    while (uDone < strBytes.size()) {
      const size_t uLeft = strBytes.size() - uDone;
      const long lSent =
          pSsl != nullptr
              ? SSL_write(pSsl, strBytes.data() + uDone, static_cast<int>(uLeft))
              : static_cast<long>(send(stConn.iFd, strBytes.data() + uDone, uLeft, MSG_NOSIGNAL));
      if (lSent <= 0) return false;
      uDone += static_cast<size_t>(lSent);
    }
    return true;
  };
  const auto fnRead = [&](char* pcBuffer, size_t uSize) -> long {
    return pSsl != nullptr ? SSL_read(pSsl, pcBuffer, static_cast<int>(uSize))
                           : static_cast<long>(recv(stConn.iFd, pcBuffer, uSize, 0));
  };
  const auto fnTlsAfter = [&] {
    if (pSsl == nullptr) return;
    if (m_stOptions.enTlsAfter == EnTlsAfterAnswer::kSessionTicket) {
      SSL_new_session_ticket(pSsl);
    } else if (m_stOptions.enTlsAfter == EnTlsAfterAnswer::kKeyUpdate) {
      SSL_key_update(pSsl, SSL_KEY_UPDATE_NOT_REQUESTED);
    } else {
      return;
    }
    // The calls above only queue the message.
    SSL_do_handshake(pSsl);  // sends the message now, not with the next answer
  };
  // Closes at once and marks the descriptor as gone, so that neither the thread's final step nor
  // the destructor touches a number the system may have reused. Zero linger time turns the close
  // into a reset.
  const auto fnClose = [&](bool bReset) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (bReset) {
      const linger stLinger{1, 0};
      setsockopt(stConn.iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
    }
    close(stConn.iFd);
    stConn.iFd = -1;
  };

  std::string strIn;
  for (;;) {
    size_t uEnd;
    // Searches before it reads: when two requests arrive in one read, the second is still in strIn
    // and is answered without waiting for more input.
    while ((uEnd = strIn.find("\r\n\r\n")) == std::string::npos) {
      char acBuffer[4096];
      const long lRead = fnRead(acBuffer, sizeof(acBuffer));
      // The size is checked before the append, so strIn can pass the limit by up to one buffer
      // before the next read ends the connection.
      if (lRead <= 0 || strIn.size() > MAX_REQUEST_BYTES) return;
      strIn.append(acBuffer, static_cast<size_t>(lRead));
    }
    const std::string strHead = strIn.substr(0, uEnd);
    // The 4 is the length of the blank line's marker, so what remains starts with the next
    // request.
    strIn.erase(0, uEnd + 4);
    const size_t uPath = strHead.find(' ');
    // Compares only the five characters after the first space, so "/next?x=1" and "/next2" match
    // as well.
    if (uPath != std::string::npos && strHead.compare(uPath + 1, 5, "/next") == 0) {
      if (!fnWrite(goodAnswer())) return;
      fnTlsAfter();
      continue;
    }
    // Counted before the first piece is sent, so a request whose answer is cut short counts too.
    ++m_ulScripted;
    for (const tagAnswerPiece& stPiece : m_stOptions.vecAnswer) {
      if (stPiece.ulDelayMs > 0 && !pause(stPiece.ulDelayMs)) return;
      if (!fnWrite(stPiece.strBytes)) return;
    }
    switch (m_stOptions.enAfter) {
      case EnAfterAnswer::kKeep:
        fnTlsAfter();
        // Continues the outer loop, not the switch, and so goes on to the next request.
        continue;
      case EnAfterAnswer::kClose:
        // Sends close_notify and does not wait for the client's own before the socket is closed.
        if (pSsl != nullptr) SSL_shutdown(pSsl);
        fnClose(false);
        return;
      case EnAfterAnswer::kCloseNoNotify:
        fnClose(false);
        return;
      case EnAfterAnswer::kReset:
        fnClose(true);
        return;
      case EnAfterAnswer::kStall:
        // A day, 86400000 ms, which fits in 32 bits; the stop condition ends it earlier.
        pause(24u * 3600u * 1000u);  // until the camera stops
        return;
    }
  }
}

}  // namespace zqtest
