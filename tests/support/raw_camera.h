// A camera that answers with bytes the test writes itself, on 127.0.0.1 and
// a port the system picks, over plain TCP or TLS (OpenSSL, with one of the
// tests' certificates): for answers no well-behaved server library sends,
// and for TLS messages after an answer (a session ticket, a KeyUpdate, a
// close without close_notify).
//
// Every connection gets a thread of its own; each request (read up to its
// blank line) is handed to the test's responder with the connection's and
// the request's numbers, and the camera does what the answer says. All
// stops in the destructor, connections that hold still included.
#ifndef ZQ_TESTS_SUPPORT_RAW_CAMERA_H_
#define ZQ_TESTS_SUPPORT_RAW_CAMERA_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

// What the camera does once an answer's bytes are out.
enum class ERawAfter {
  KEEP,            // reads the next request on the connection
  CLOSE,           // closes (over TLS with close_notify first)
  CLOSE_ABRUPTLY,  // closes the socket; over TLS without close_notify
  RESET,           // closes with a reset (RST), over TLS without close_notify
  TICKET,          // TLS 1.3: sends a NewSessionTicket, then as KEEP
  KEY_UPDATE,      // TLS 1.3: sends a KeyUpdate, then as KEEP
  KEY_UPDATE_ASKED,  // the same, asking the client for a KeyUpdate back
  HOLD,            // sends nothing more and never reads again
};

struct tagRawAnswer {
  std::string strBytes;  // written as they stand
  ERawAfter enAfter = ERawAfter::KEEP;
  uint32_t ulDripMs = 0;  // above 0: ulDripBytes bytes each ulDripMs milliseconds
  uint32_t ulDripBytes = 1;
  // Not empty: the bytes go out in pieces, with a wait of ulDripMs before
  // each of these offsets (a stream's parts, one by one).
  std::vector<size_t> vecPauses = {};
};

// iConnection and iRequest count from 1; iRequest over the whole camera.
using RawResponder =
    std::function<tagRawAnswer(int iConnection, int iRequest, const std::string& strRequest)>;

// "HTTP/1.1 200 OK" with Content-Type image/png, strHeaders (each line
// ending in CRLF) and strBody; Content-Length unless strHeaders has one or
// bNoLength.
std::string rawAnswer(const std::string& strBody, const std::string& strHeaders = "",
                      bool bNoLength = false);

class CRawCamera {
 public:
  // TLS with DIR/STEM.pem and DIR/STEM.key when strCertStem is not empty.
  explicit CRawCamera(RawResponder fnRespond, const std::string& strCertStem = "");
  ~CRawCamera();

  CRawCamera(const CRawCamera&) = delete;
  CRawCamera& operator=(const CRawCamera&) = delete;

  int port() const { return m_iPort; }
  // "http[s]://127.0.0.1:PORT" + strPath.
  std::string url(const std::string& strPath) const;

  int connections() const { return m_iConnections.load(); }
  int requests() const { return m_iRequests.load(); }
  // Connections on which a write of an answer failed: the client had
  // closed them while the answer was still going out.
  int cutOff() const { return m_iCutOff.load(); }

 private:
  struct tagTls;
  void acceptLoop();
  void serve(int iSocket, int iConnection);
  // Waits up to ulMs; false as soon as the camera stops.
  bool pause(uint32_t ulMs);

  RawResponder m_fnRespond;
  std::unique_ptr<tagTls> m_pTls;
  int m_iListen = -1;
  int m_iPort = 0;
  std::atomic<int> m_iConnections{0};
  std::atomic<int> m_iRequests{0};
  std::atomic<int> m_iCutOff{0};
  std::mutex m_oMutex;
  std::condition_variable m_oStopping;
  bool m_bStopping = false;
  std::vector<int> m_vecSockets;
  std::vector<std::thread> m_vecThreads;
  std::thread m_oAcceptThread;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_RAW_CAMERA_H_
