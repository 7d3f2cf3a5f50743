// A local nginx for the fleet benchmark: the cameras. It runs as one
// process (no daemon, no workers) with a configuration of its own in a
// temporary folder: 127.0.0.1 only, on a free port it is handed, keep-alive
// on, no access log, its pid, error log and temporary files in that folder.
// It gets SIGTERM when the benchmark ends, also when the benchmark dies
// (PR_SET_PDEATHSIG), and the folder is removed.
#ifndef ZQ_BENCH_NGINX_SERVER_H_
#define ZQ_BENCH_NGINX_SERVER_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zqbench {

// nginx's stub_status counters.
struct tagNginxCounters {
  bool bKnown = false;  // false when the status page could not be read
  uint64_t ullAccepted = 0;
  uint64_t ullRequests = 0;
  uint64_t ullActive = 0;
};

class CNginxServer {
 public:
  // Serves each of vecPictures as /pics/K.jpg (image/jpeg) and, for each of
  // ulNames names, /cams/N.jpg as picture N % vecPictures.size(); the
  // counters at /status. Aborts the program when nginx does not answer
  // within 10 s.
  CNginxServer(const std::vector<std::string>& vecPictures, uint32_t ulNames);
  ~CNginxServer();
  CNginxServer(const CNginxServer&) = delete;
  CNginxServer& operator=(const CNginxServer&) = delete;

  uint16_t port() const { return m_usPort; }
  // Read with libcurl over a connection of its own (counted by nginx too).
  tagNginxCounters counters() const;

 private:
  bool start();
  void stop();

  std::string m_strDir;
  pid_t m_iPid;
  uint16_t m_usPort;
};

}  // namespace zqbench

#endif  // ZQ_BENCH_NGINX_SERVER_H_
