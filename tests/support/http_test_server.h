// An HTTP server on 127.0.0.1, on a port it picks, that the test controls:
// pictures it serves, and paths that misbehave on purpose.
//
//   /pic/NAME          the picture registered as NAME (404 if none)
//   /chunked/NAME      the same, in chunked transfer encoding (1000-byte chunks)
//   /status/CODE       status CODE with a short text body
//   /redirect/NAME     302 to /pic/NAME
//   /drip/NAME?ms=M    NAME, one byte every M milliseconds (default 50)
//   /stall             reads the request and never answers
//   /stall-body/NAME   headers and half of NAME, then nothing more
//   /reset/NAME        half of NAME, then the connection is dropped
//   /bytes/N           N bytes of a known pattern (patternByte)
//   /endless           chunked body that never ends
//
// Every request is recorded as it arrived (target and Authorization header),
// so that a test can see what a client sent.
//
// Everything stops when the object is destroyed, stalled handlers included.
#ifndef ZQ_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
#define ZQ_TESTS_SUPPORT_HTTP_TEST_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zqtest {

// Byte i of the /bytes/N pattern.
inline char patternByte(size_t i) { return static_cast<char>((i * 131 + (i >> 8) * 7) & 0xFF); }

class CHttpTestServer {
 public:
  // iWorkers bounds concurrent connections (keep-alive holds one each).
  explicit CHttpTestServer(int iWorkers = 16);
  ~CHttpTestServer();

  CHttpTestServer(const CHttpTestServer&) = delete;
  CHttpTestServer& operator=(const CHttpTestServer&) = delete;

  int port() const { return m_iPort; }
  // "http://127.0.0.1:PORT" + strPath.
  std::string url(const std::string& strPath) const;

  void setPicture(const std::string& strName, std::string strBytes);

  // The request line target ("/pic/x?a=1") and the Authorization header of
  // the last request received; both empty before the first.
  struct tagSeenRequest {
    std::string strTarget;
    std::string strAuthorization;
  };
  tagSeenRequest lastRequest() const;
  // The targets of all requests received, in order of arrival.
  std::vector<std::string> requestTargets() const;

  // Requests served so far, and distinct client connections seen.
  uint64_t requestCount() const { return m_ullRequests.load(); }
  size_t connectionCount() const;

 private:
  std::string picture(const std::string& strName, bool* pbFound) const;
  // Waits up to ulMs; returns false as soon as the server stops.
  bool waitUnlessStopping(uint32_t ulMs);

  std::unique_ptr<httplib::Server> m_pServer;
  std::thread m_oThread;
  int m_iPort;
  std::atomic<uint64_t> m_ullRequests{0};

  mutable std::mutex m_oMutex;
  std::condition_variable m_oStopping;
  bool m_bStopping = false;
  std::map<std::string, std::string> m_mapPictures;
  std::map<std::string, int> m_mapConnections;  // "addr:port" of clients
  tagSeenRequest m_stLastRequest;
  std::vector<std::string> m_vecTargets;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
