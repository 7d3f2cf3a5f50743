// CScriptedCamera: a camera in the test's own process, on 127.0.0.1 and a
// port the system picks, over HTTP or HTTPS (OpenSSL, with one of the
// tests' certificates), that answers every request with bytes it is given,
// exactly as they are, in pieces with pauses between them, then treats the
// connection as told: keeps it for the next request, closes it (over TLS
// with or without close_notify), resets it, or holds it open and silent.
// A request whose path starts with /next gets a good picture
// (nextPicture()) on a kept connection instead, so that a test can see
// that the port works after whatever came before.
//
// One thread per connection; the destructor wakes and joins them all, so
// nothing outlives the object.
#ifndef ZQ_TESTS_SUPPORT_SCRIPTED_CAMERA_H_
#define ZQ_TESTS_SUPPORT_SCRIPTED_CAMERA_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

// What happens to a connection after a scripted answer.
enum class EnAfterAnswer {
  kKeep,           // read the next request
  kClose,          // over TLS, close_notify first
  kCloseNoNotify,  // over TLS, the TCP close alone: a truncation
  kReset,          // RST
  kStall,          // open and silent until the camera stops
};

// Sent over TLS 1.3 after every answer, scripted or not.
enum class EnTlsAfterAnswer { kNothing, kSessionTicket, kKeyUpdate };

struct tagAnswerPiece {
  uint32_t ulDelayMs;  // before the piece is written
  std::string strBytes;
};

struct tagScriptedCameraOptions {
  std::string strCertStem;  // HTTPS with DIR/STEM.pem and DIR/STEM.key; "" plain HTTP
  std::vector<tagAnswerPiece> vecAnswer;
  EnAfterAnswer enAfter = EnAfterAnswer::kClose;
  EnTlsAfterAnswer enTlsAfter = EnTlsAfterAnswer::kNothing;
};

class CScriptedCamera {
 public:
  // Throws std::runtime_error when it cannot listen or read the certificate.
  explicit CScriptedCamera(const tagScriptedCameraOptions& stOptions);
  ~CScriptedCamera();

  CScriptedCamera(const CScriptedCamera&) = delete;
  CScriptedCamera& operator=(const CScriptedCamera&) = delete;

  int port() const { return m_iPort; }
  // "http[s]://[USERINFO@]127.0.0.1:PORT" + strPath.
  std::string url(const std::string& strPath, const std::string& strUserInfo = "") const;

  // The body of every /next answer.
  static const std::string& nextPicture();

  uint32_t connections() const { return m_ulConnections.load(); }
  // Requests that got the scripted answer.
  uint32_t scriptedRequests() const { return m_ulScripted.load(); }

 private:
  struct tagConnection;
  void acceptLoop();
  void serve(tagConnection& stConn);
  // Sleeps ulMs, or less when the camera stops; false when it stops.
  bool pause(uint32_t ulMs);

  tagScriptedCameraOptions m_stOptions;
  void* m_pSslContext = nullptr;  // SSL_CTX*, null over plain HTTP
  int m_iListen = -1;
  int m_iPort = 0;
  std::atomic<bool> m_bStopping{false};
  std::atomic<uint32_t> m_ulConnections{0};
  std::atomic<uint32_t> m_ulScripted{0};
  std::mutex m_oMutex;
  std::condition_variable m_oStopped;
  std::vector<std::unique_ptr<tagConnection>> m_vecConnections;  // guarded by m_oMutex
  std::thread m_oAcceptor;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_SCRIPTED_CAMERA_H_
