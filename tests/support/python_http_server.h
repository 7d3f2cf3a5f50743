// Python's http.server serving the files of a fresh temporary folder on
// 127.0.0.1, on a port the server picks: an HTTP server nobody here wrote.
//
// The child process dies with the test process (PR_SET_PDEATHSIG) and is
// stopped and reaped by the destructor; the folder is removed with it.
#ifndef ZQ_TESTS_SUPPORT_PYTHON_HTTP_SERVER_H_
#define ZQ_TESTS_SUPPORT_PYTHON_HTTP_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace zqtest {

// A Python server process: its pid, the port it named, the write end of its
// stdin, whose closing tells a server of ours to stop, and the read end of
// its stdout.
struct tagChildServer {
  pid_t iPid = -1;
  int iPort = 0;
  int iStdinFd = -1;
  int iStdoutFd = -1;
};

// Runs vecArgs (vecArgs[0] looked up in PATH) and waits until it prints
// "port N" on stdout; throws std::runtime_error when it does not within a
// generous bound. The child dies with the test process (PR_SET_PDEATHSIG).
tagChildServer startPythonServer(const std::vector<std::string>& vecArgs);
// Closes its stdin, stops it with SIGTERM and reaps it; safe to repeat.
void stopChildServer(tagChildServer& stChild);

class CPythonHttpServer {
 public:
  // Starts the server and waits until it says on which port it listens;
  // throws std::runtime_error when it does not within a generous bound.
  CPythonHttpServer();
  ~CPythonHttpServer();

  CPythonHttpServer(const CPythonHttpServer&) = delete;
  CPythonHttpServer& operator=(const CPythonHttpServer&) = delete;

  // Writes a file below the served folder.
  void addFile(const std::string& strName, const std::string& strBytes);
  int port() const { return m_iPort; }
  std::string url(const std::string& strPath) const;

 private:
  std::string m_strDir;
  tagChildServer m_stChild;
  int m_iPort = 0;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_PYTHON_HTTP_SERVER_H_
