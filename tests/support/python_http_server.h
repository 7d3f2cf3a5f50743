// Python's http.server serving the files of a fresh temporary folder on
// 127.0.0.1, on a port the server picks: an HTTP server nobody here wrote.
//
// The child process dies with the test process (PR_SET_PDEATHSIG) and is
// stopped and reaped by the destructor; the folder is removed with it.
#ifndef ZQ_TESTS_SUPPORT_PYTHON_HTTP_SERVER_H_
#define ZQ_TESTS_SUPPORT_PYTHON_HTTP_SERVER_H_

#include <sys/types.h>

#include <string>

namespace zqtest {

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
  pid_t m_iPid = -1;
  int m_iPort = 0;
  // The read end of the child's stdout, open for the child's life: the
  // child writes the newline of its port line after the rest, and a closed
  // pipe would make that write fail and the server exit.
  int m_iOutFd = -1;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_PYTHON_HTTP_SERVER_H_
