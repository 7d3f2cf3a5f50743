// CRawAnswerServer: a server on 127.0.0.1 (a port the system picks) that
// answers the first request of each round with bytes it is given, exactly
// as they are, then ends that connection as told; every later request of
// the round, on that connection or another, gets a small fixed answer. One
// listening socket and one thread serve every round of the process, so a
// round costs a connection or two and no set-up.
//
// Over TLS (a certificate given) the same bytes go inside TLS records, and
// the endings are TLS's: a close sends close_notify first, a reset is a
// reset or, when asked, a bare TCP close without close_notify (the
// truncation that TLS, unlike plain HTTP, makes visible).
#ifndef ZQ_FUZZ_RAW_ANSWER_SERVER_H_
#define ZQ_FUZZ_RAW_ANSWER_SERVER_H_

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "http_reference.h"

namespace zqfuzz {

class CRawAnswerServer {
 public:
  // strCertStem: "" for plain HTTP; else HTTPS with STEM.pem and STEM.key.
  explicit CRawAnswerServer(const std::string& strCertStem = "");
  ~CRawAnswerServer();

  CRawAnswerServer(const CRawAnswerServer&) = delete;
  CRawAnswerServer& operator=(const CRawAnswerServer&) = delete;

  std::string url(const std::string& strPath) const;

  // The fixed answer of the later requests, and its body.
  static const std::string& followUpBody();

  // Starts a round: strRaw answers its first request, enEnding says what
  // happens to that connection after it.
  // bTlsFin: over TLS, a reset ending is a TCP close without close_notify.
  void beginRound(std::string strRaw, EnEnding enEnding, bool bTlsFin = false);
  // Drops every connection of the round; returns the requests it received.
  uint32_t endRound();

 private:
  void serve();
  void wake();

  void* m_pSslContext = nullptr;  // SSL_CTX*; null over plain HTTP
  int m_iListen = -1;
  int m_aiWake[2] = {-1, -1};
  int m_iPort = 0;
  std::thread m_oThread;

  std::mutex m_oMutex;
  std::condition_variable m_oChanged;
  // Guarded by m_oMutex: what the thread serves and the hand-over of rounds.
  std::string m_strRaw;
  EnEnding m_enEnding = EnEnding::kClose;
  bool m_bTlsFin = false;
  uint64_t m_ullRound = 0;       // rounds begun
  uint64_t m_ullRoundDone = 0;   // rounds whose connections the thread dropped
  bool m_bEndRequested = false;
  bool m_bStopping = false;
  uint32_t m_ulRequests = 0;
};

}  // namespace zqfuzz

#endif  // ZQ_FUZZ_RAW_ANSWER_SERVER_H_
