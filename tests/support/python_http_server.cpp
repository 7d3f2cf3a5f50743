#include "python_http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zqtest {

namespace {

// Reads the child's output until it names its port. http.server prints
// "Serving HTTP on 127.0.0.1 port N (...)" once the socket listens.
int waitForPort(int iFd) {
  const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  static const std::string s_strKey = " port ";
  std::string strOutput;
  while (std::chrono::steady_clock::now() < tDeadline) {
    pollfd stPoll{iFd, POLLIN, 0};
    if (poll(&stPoll, 1, 200) <= 0) continue;
    char acChunk[256];
    const ssize_t iGot = read(iFd, acChunk, sizeof(acChunk));
    if (iGot <= 0) break;  // the child exited
    strOutput.append(acChunk, static_cast<size_t>(iGot));
    const size_t uAt = strOutput.find(s_strKey);
    if (uAt == std::string::npos) continue;
    const size_t uDigits = uAt + s_strKey.size();
    const size_t uEnd = strOutput.find_first_not_of("0123456789", uDigits);
    // The number is complete once something follows it.
    if (uEnd != std::string::npos && uEnd > uDigits) {
      return std::stoi(strOutput.substr(uDigits, uEnd - uDigits));
    }
  }
  throw std::runtime_error("python3 -m http.server did not start: " + strOutput);
}

}  // namespace

CPythonHttpServer::CPythonHttpServer() {
  char acDir[] = "/tmp/zq-pyhttp-XXXXXX";
  if (mkdtemp(acDir) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_strDir = acDir;

  int aiPipe[2];
  if (pipe(aiPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t iParent = getpid();
  m_iPid = fork();
  if (m_iPid < 0) throw std::runtime_error("fork failed");
  if (m_iPid == 0) {
    // Child: never outlive the test, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != iParent) _exit(1);
    // stdout carries the port line; the request log on stderr goes nowhere,
    // so that no pipe can fill up and block the server.
    dup2(aiPipe[1], STDOUT_FILENO);
    const int iNull = open("/dev/null", O_WRONLY);
    if (iNull >= 0) dup2(iNull, STDERR_FILENO);
    close(aiPipe[0]);
    close(aiPipe[1]);
    execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
           "--directory", m_strDir.c_str(), "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(aiPipe[1]);
  try {
    m_iPort = waitForPort(aiPipe[0]);
  } catch (...) {
    close(aiPipe[0]);
    kill(m_iPid, SIGTERM);
    waitpid(m_iPid, nullptr, 0);
    std::filesystem::remove_all(m_strDir);
    throw;
  }
  m_iOutFd = aiPipe[0];
}

CPythonHttpServer::~CPythonHttpServer() {
  if (m_iPid > 0) {
    kill(m_iPid, SIGTERM);
    waitpid(m_iPid, nullptr, 0);
  }
  if (m_iOutFd >= 0) close(m_iOutFd);
  std::error_code oIgnored;
  std::filesystem::remove_all(m_strDir, oIgnored);
}

void CPythonHttpServer::addFile(const std::string& strName, const std::string& strBytes) {
  std::ofstream oFile(m_strDir + "/" + strName, std::ios::binary);
  oFile.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
  if (!oFile) throw std::runtime_error("cannot write " + strName);
}

std::string CPythonHttpServer::url(const std::string& strPath) const {
  return "http://127.0.0.1:" + std::to_string(m_iPort) + strPath;
}

}  // namespace zqtest
