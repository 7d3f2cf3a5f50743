// The demo's picture server: HTTP on 127.0.0.1, on a port the system picks,
// serving a fixed set of pictures under /pictures/NAME. Stops when
// destroyed.
#ifndef ZQ_TOOLS_ZQ_HOST_DEMO_SERVER_H_
#define ZQ_TOOLS_ZQ_HOST_DEMO_SERVER_H_

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class CDemoServer {
 public:
  // mapPictures: name to bytes; fixed for the server's life.
  explicit CDemoServer(std::map<std::string, std::shared_ptr<const std::string>> mapPictures);
  ~CDemoServer();

  CDemoServer(const CDemoServer&) = delete;
  CDemoServer& operator=(const CDemoServer&) = delete;

  // False when no port could be bound.
  bool listening() const { return m_iPort > 0; }
  std::string url(const std::string& strName) const;

 private:
  std::map<std::string, std::shared_ptr<const std::string>> m_mapPictures;
  std::unique_ptr<httplib::Server> m_pServer;
  std::thread m_oThread;
  int m_iPort = -1;
};

#endif  // ZQ_TOOLS_ZQ_HOST_DEMO_SERVER_H_
