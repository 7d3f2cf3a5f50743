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
#include <vector>

namespace zqtest {

namespace {

// Reads the child's output until it names its port. http.server prints
// "Serving HTTP on 127.0.0.1 port N (...)" once the socket listens; the
// tests' own servers print the same words.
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
  throw std::runtime_error("the Python server did not start: " + strOutput);
}

}  // namespace

tagChildServer startPythonServer(const std::vector<std::string>& vecArgs) {
  int aiOut[2];
  int aiIn[2];
  if (pipe(aiOut) != 0) throw std::runtime_error("pipe failed");
  if (pipe(aiIn) != 0) {
    close(aiOut[0]);
    close(aiOut[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> vecArgv;
  for (const std::string& strArg : vecArgs) vecArgv.push_back(const_cast<char*>(strArg.c_str()));
  vecArgv.push_back(nullptr);
  const pid_t iParent = getpid();
  tagChildServer stChild;
  stChild.iPid = fork();
  if (stChild.iPid < 0) throw std::runtime_error("fork failed");
  if (stChild.iPid == 0) {
    // Child: never outlive the test, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != iParent) _exit(1);
    // stdout carries the port line; the request log on stderr goes nowhere,
    // so that no pipe can fill up and block the server. stdin stays open
    // as long as the parent keeps its end.
    dup2(aiOut[1], STDOUT_FILENO);
    dup2(aiIn[0], STDIN_FILENO);
    const int iNull = open("/dev/null", O_WRONLY);
    if (iNull >= 0) dup2(iNull, STDERR_FILENO);
    close(aiOut[0]);
    close(aiOut[1]);
    close(aiIn[0]);
    close(aiIn[1]);
    execvp(vecArgv[0], vecArgv.data());
    _exit(127);
  }
  close(aiOut[1]);
  close(aiIn[0]);
  stChild.iStdinFd = aiIn[1];
  // The read end stays open as long as the child runs: the child may still
  // be writing the rest of its line when the port has been read, and a
  // closed pipe would kill it with EPIPE.
  stChild.iStdoutFd = aiOut[0];
  try {
    stChild.iPort = waitForPort(aiOut[0]);
  } catch (...) {
    stopChildServer(stChild);
    throw;
  }
  return stChild;
}

void stopChildServer(tagChildServer& stChild) {
  if (stChild.iStdinFd >= 0) close(stChild.iStdinFd);
  stChild.iStdinFd = -1;
  if (stChild.iPid > 0) {
    kill(stChild.iPid, SIGTERM);
    waitpid(stChild.iPid, nullptr, 0);
  }
  stChild.iPid = -1;
  if (stChild.iStdoutFd >= 0) close(stChild.iStdoutFd);
  stChild.iStdoutFd = -1;
}

CPythonHttpServer::CPythonHttpServer() {
  char acDir[] = "/tmp/zq-pyhttp-XXXXXX";
  if (mkdtemp(acDir) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_strDir = acDir;
  try {
    m_stChild = startPythonServer({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                   "--directory", m_strDir, "0"});
  } catch (...) {
    std::filesystem::remove_all(m_strDir);
    throw;
  }
  m_iPort = m_stChild.iPort;
}

CPythonHttpServer::~CPythonHttpServer() {
  stopChildServer(m_stChild);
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
