/*
 * Runs an httplib server on a loopback port for tests, with routes that serve registered pictures
 * whole, slowly, cut short or not at all. The constructor sets options and routes, binds, deepens
 * the backlog, starts the accept thread and returns once that loop runs. Handlers run on pool
 * threads and share the pictures, the request records and the stop flag with the test's thread
 * under one mutex. Picture handlers work on a copy, so a later setPicture does not change a
 * response under way. Slow handlers sleep on a condition variable that the destructor signals
 * before it joins the accept thread.
 */
#include "http_test_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace zqtest {

namespace {
constexpr int LISTEN_BACKLOG = 512;
}  // namespace

CHttpTestServer::CHttpTestServer(int iWorkers) : m_pServer(new httplib::Server), m_iPort(0) {
  httplib::Server& oServer = *m_pServer;
  // httplib takes ownership of the pool this factory returns. A stalled or kept-alive connection
  // occupies one worker, so with 16 workers a 17th connection waits until one is free.
  oServer.new_task_queue = [iWorkers] { return new httplib::ThreadPool(iWorkers); };
  // An idle kept-alive connection gives its worker back after 2 seconds.
  oServer.set_keep_alive_timeout(2);
  // Headers and body go out in separate writes: without TCP_NODELAY each
  // response waits about 40 ms for the client's delayed ACK.
  oServer.set_tcp_nodelay(true);
  // Runs before route matching, so requests that end in a 404 are recorded too, and a client that
  // has its answer finds its request already in the records. Returning Unhandled lets the normal
  // routing go on.
  oServer.set_pre_routing_handler([this](const httplib::Request& oReq, httplib::Response&) {
    ++m_ullRequests;
    std::lock_guard<std::mutex> oLock(m_oMutex);
    // Keyed by client address and port: three requests over two kept-alive connections leave two
    // entries, and connectionCount() reports the size of the map, not the sum of its values.
    ++m_mapConnections[oReq.remote_addr + ":" + std::to_string(oReq.remote_port)];
    m_stLastRequest.strTarget = oReq.target;
    m_vecTargets.push_back(oReq.target);
    m_stLastRequest.strAuthorization = oReq.get_header_value("Authorization");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  oServer.Get(R"(/pic/(.+))", [this](const httplib::Request& oReq, httplib::Response& oRes) {
    bool bFound = false;
    std::string strBytes = picture(oReq.matches[1], &bFound);
    if (!bFound) {
      oRes.status = 404;
      oRes.set_content("no such picture", "text/plain");
      return;
    }
    oRes.set_content(std::move(strBytes), "image/jpeg");
  });

  oServer.Get(R"(/chunked/(.+))", [this](const httplib::Request& oReq, httplib::Response& oRes) {
    bool bFound = false;
    // The content provider runs after this handler has returned, so it shares ownership of the
    // bytes instead of referring to a local.
    auto pBytes = std::make_shared<std::string>(picture(oReq.matches[1], &bFound));
    if (!bFound) {
      oRes.status = 404;
      return;
    }
    oRes.set_chunked_content_provider("image/jpeg", [pBytes](size_t uOffset, httplib::DataSink& oSink) {
      // httplib calls the provider again and again until done() ends the body. A 2500-byte picture
      // goes out as 1000, 1000 and 500 bytes, and the call at offset 2500 finishes it.
      if (uOffset >= pBytes->size()) {
        oSink.done();
        return true;
      }
      const size_t uLen = std::min<size_t>(1000, pBytes->size() - uOffset);
      return oSink.write(pBytes->data() + uOffset, uLen);
    });
  });

  oServer.Get(R"(/status/(\d+))", [](const httplib::Request& oReq, httplib::Response& oRes) {
    oRes.status = std::stoi(oReq.matches[1]);
    oRes.set_content("error page body", "text/html");
  });

  oServer.Get(R"(/redirect/(.+))", [](const httplib::Request& oReq, httplib::Response& oRes) {
    oRes.set_redirect("/pic/" + std::string(oReq.matches[1]), 302);
    oRes.set_content("redirect body", "text/html");
  });

  oServer.Get(R"(/drip/(.+))", [this](const httplib::Request& oReq, httplib::Response& oRes) {
    bool bFound = false;
    auto pBytes = std::make_shared<std::string>(picture(oReq.matches[1], &bFound));
    const uint32_t ulMs = oReq.has_param("ms") ? std::stoul(oReq.get_param_value("ms")) : 50;
    // Content-Length announces the full size at once. The wait comes before each byte, the first
    // included, so 10 bytes at 50 ms take at least half a second.
    oRes.set_content_provider(pBytes->size(), "image/jpeg",
                              [this, pBytes, ulMs](size_t uOffset, size_t, httplib::DataSink& oSink) {
                                if (!waitUnlessStopping(ulMs)) return false;
                                return oSink.write(pBytes->data() + uOffset, 1);
                              });
  });

  oServer.Get("/stall", [this](const httplib::Request&, httplib::Response& oRes) {
    // Holds the worker for up to ten minutes without sending a byte; a stopping server cuts the
    // wait short, and the handler then returns.
    waitUnlessStopping(600000);
    oRes.status = 503;
  });

  oServer.Get(R"(/stall-body/(.+))", [this](const httplib::Request& oReq, httplib::Response& oRes) {
    bool bFound = false;
    auto pBytes = std::make_shared<std::string>(picture(oReq.matches[1], &bFound));
    oRes.set_content_provider(pBytes->size(), "image/jpeg",
                              [this, pBytes](size_t uOffset, size_t, httplib::DataSink& oSink) {
                                // For 1001 bytes uHalf is 500: the first call writes bytes 0 to
                                // 499, and the next one, at offset 500, blocks. Returning false
                                // afterwards ends the response short of its Content-Length.
                                const size_t uHalf = pBytes->size() / 2;
                                if (uOffset < uHalf) return oSink.write(pBytes->data() + uOffset, uHalf - uOffset);
                                waitUnlessStopping(600000);
                                return false;
                              });
  });

  oServer.Get(R"(/reset/(.+))", [this](const httplib::Request& oReq, httplib::Response& oRes) {
    bool bFound = false;
    auto pBytes = std::make_shared<std::string>(picture(oReq.matches[1], &bFound));
    // The full size is announced although half of it is sent, which lets the client tell that the
    // body was cut.
    oRes.set_content_provider(pBytes->size(), "image/jpeg",
                              [pBytes](size_t uOffset, size_t, httplib::DataSink& oSink) {
                                const size_t uHalf = pBytes->size() / 2;
                                if (uOffset < uHalf) return oSink.write(pBytes->data() + uOffset, uHalf - uOffset);
                                return false;  // drops the connection mid-body
                              });
  });

  oServer.Get(R"(/bytes/(\d+))", [](const httplib::Request& oReq, httplib::Response& oRes) {
    const size_t uTotal = std::stoull(oReq.matches[1]);
    if (uTotal == 0) {
      // A content provider of length 0 would never finish the response.
      oRes.set_content("", "application/octet-stream");
      return;
    }
    oRes.set_content_provider(uTotal, "application/octet-stream",
                              [](size_t uOffset, size_t uLength, httplib::DataSink& oSink) {
                                char acChunk[16384];
                                // uLength is what remains of the body, so 40000 bytes go out as
                                // 16384, 16384 and 7232.
                                const size_t uLen = std::min(uLength, sizeof(acChunk));
                                // Uses the absolute offset, so the pattern runs on across writes.
                                // Byte 0 is 0 but byte 256 is 7, so data shifted by 256 bytes does
                                // not match.
                                for (size_t i = 0; i < uLen; ++i) acChunk[i] = patternByte(uOffset + i);
                                return oSink.write(acChunk, uLen);
                              });
  });

  oServer.Get("/endless", [this](const httplib::Request&, httplib::Response& oRes) {
    oRes.set_chunked_content_provider("application/octet-stream",
                                      [this](size_t, httplib::DataSink& oSink) {
                                        static const std::string s_strChunk(16384, 'x');
                                        // A wait of 0 just reads the stop flag: the stream runs as
                                        // fast as the client takes it, yet ends when the server is
                                        // destroyed.
                                        if (!waitUnlessStopping(0)) return false;
                                        return oSink.write(s_strChunk.data(), s_strChunk.size());
                                      });
  });

  // Debian's httplib listens with a backlog of 5: a burst of new
  // connections (a stress run opens dozens at once) overflows it, and each
  // handshake dropped there costs its client a second or more. The listening
  // socket is caught as httplib sets it up and given a deeper backlog.
  int iListenFd = -1;
  // This callback replaces httplib's default one, hence the explicit call to it. Capturing a local
  // by reference works because the callback runs inside bind_to_any_port, before the constructor
  // returns.
  oServer.set_socket_options([&iListenFd](socket_t iSocket) {
    httplib::default_socket_options(iSocket);
    iListenFd = iSocket;
  });
  m_iPort = oServer.bind_to_any_port("127.0.0.1");
  if (m_iPort <= 0) throw std::runtime_error("test server cannot bind 127.0.0.1");
  // A second listen() on a listening socket updates its backlog on Linux; the kernel caps the
  // value at net.core.somaxconn.
  if (iListenFd < 0 || ::listen(iListenFd, LISTEN_BACKLOG) != 0) {
    throw std::runtime_error("test server cannot deepen its listen backlog");
  }
  // The socket already listens: connections wait in its backlog until the
  // accept loop runs.
  m_oThread = std::thread([this] { m_pServer->listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop runs, so a server
  // destroyed at once would never stop; return only once it runs.
  for (int iWait = 0; !m_pServer->is_running(); ++iWait) {
    if (iWait == 10000) throw std::runtime_error("test server's accept loop did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CHttpTestServer::~CHttpTestServer() {
  {
    // The flag is set under the mutex so that a handler about to sleep cannot miss the
    // notification. Waking the handlers has to come before the join, which would otherwise last
    // until their waits run out, up to ten minutes for a stall.
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bStopping = true;
  }
  m_oStopping.notify_all();
  m_pServer->stop();
  m_oThread.join();
}

std::string CHttpTestServer::url(const std::string& strPath) const {
  return "http://127.0.0.1:" + std::to_string(m_iPort) + strPath;
}

void CHttpTestServer::setPicture(const std::string& strName, std::string strBytes) {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  m_mapPictures[strName] = std::move(strBytes);
}

size_t CHttpTestServer::connectionCount() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_mapConnections.size();
}

CHttpTestServer::tagSeenRequest CHttpTestServer::lastRequest() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_stLastRequest;
}

std::vector<std::string> CHttpTestServer::requestTargets() const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  return m_vecTargets;
}

// Returns a copy made under the lock. pbFound tells a picture registered with no bytes from a name
// that is not registered.
std::string CHttpTestServer::picture(const std::string& strName, bool* pbFound) const {
  std::lock_guard<std::mutex> oLock(m_oMutex);
  const auto itFound = m_mapPictures.find(strName);
  *pbFound = itFound != m_mapPictures.end();
  return *pbFound ? itFound->second : std::string();
}

bool CHttpTestServer::waitUnlessStopping(uint32_t ulMs) {
  std::unique_lock<std::mutex> oLock(m_oMutex);
  if (ulMs == 0) return !m_bStopping;
  // wait_for returns the predicate's value, so a wait that runs its full time gives true and a
  // stop gives false. The mutex is released while sleeping, so other requests are still served and
  // recorded.
  return !m_oStopping.wait_for(oLock, std::chrono::milliseconds(ulMs), [this] { return m_bStopping; });
}

}  // namespace zqtest
