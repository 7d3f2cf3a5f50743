/*
 * Serves the given pictures from memory through httplib, on a thread of its own. The constructor
 * sets up the route, binds the port, starts the thread and waits for the accept loop; the
 * destructor stops the loop and joins the thread before the map that the handler reads is
 * destroyed.
 */
#include "demo_server.h"

#include <httplib.h>

#include <chrono>

CDemoServer::CDemoServer(std::map<std::string, std::shared_ptr<const std::string>> mapPictures)
    : m_mapPictures(std::move(mapPictures)), m_pServer(std::make_unique<httplib::Server>()) {
  m_pServer->Get("/pictures/([^/]+)", [this](const httplib::Request& oRequest,
                                             httplib::Response& oResponse) {
    auto it = m_mapPictures.find(oRequest.matches[1].str());
    if (it == m_mapPictures.end()) {
      oResponse.status = 404;
      oResponse.set_content("no such picture\n", "text/plain");
      return;
    }
    oResponse.set_content(*it->second, "image/png");
  });
  m_iPort = m_pServer->bind_to_any_port("127.0.0.1");
  // No thread is started then, which is why the destructor tests joinable() before it joins.
  if (m_iPort <= 0) return;
  m_oThread = std::thread([this] { m_pServer->listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop runs; wait for it,
  // so that the destructor always stops the server.
  for (int iWait = 0; !m_pServer->is_running() && iWait < 10000; ++iWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CDemoServer::~CDemoServer() {
  m_pServer->stop();
  if (m_oThread.joinable()) m_oThread.join();
}

std::string CDemoServer::url(const std::string& strName) const {
  return "http://127.0.0.1:" + std::to_string(m_iPort) + "/pictures/" + strName;
}
