/*
 * Runs an nginx child process on loopback that serves a few pictures under many names. The
 * constructor lays out a temporary folder, then picks a port, writes the configuration and calls
 * start(), which forks and polls until the port accepts a connection; a failed attempt is stopped
 * and tried again with another port. m_iPid links start() and stop(): positive while there is a
 * child to signal and reap, -1 otherwise. The destructor stops the child before it removes the
 * folder the child writes to. Setup errors go to fail(), which aborts without running destructors,
 * so the folder and its error log stay behind.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench_support.h"

namespace zqbench {

namespace {

constexpr const char* NGINX = "/usr/sbin/nginx";
// Applies to each start attempt by itself, not to all the tries together.
constexpr auto START_BOUND = std::chrono::seconds(10);
constexpr auto STOP_BOUND = std::chrono::seconds(5);

void writeFile(const std::string& strPath, const std::string& strText) {
  FILE* pFile = fopen(strPath.c_str(), "wb");
  if (pFile == nullptr) fail("cannot write " + strPath);
  const bool bOk = fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
  // fclose comes first in the condition so that the file is closed after a short write too. Its
  // result matters because buffered data may reach the disk only here.
  if (fclose(pFile) != 0 || !bOk) fail("cannot write " + strPath);
}

void makeDir(const std::string& strPath) {
  if (mkdir(strPath.c_str(), 0700) != 0) fail("cannot make " + strPath);
}

// A port that nothing listens on right now; nginx may still lose it to
// another program before it binds, hence the tries in the constructor.
uint16_t freePort() {
  const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (iSocket < 0) fail("socket");
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t uLen = sizeof(stAddr);
  // The port in stAddr is still zero, so the kernel chooses a free one, and getsockname reads back
  // which.
  if (bind(iSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
      getsockname(iSocket, reinterpret_cast<sockaddr*>(&stAddr), &uLen) != 0) {
    fail("bind to a free loopback port");
  }
  close(iSocket);
  return ntohs(stAddr.sin_port);
}

// A completed connect is enough, as the kernel completes it once a socket listens; no request is
// sent. nginx counts these probes as connections too, so its counters do not start from zero.
bool answers(uint16_t usPort) {
  const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (iSocket < 0) return false;
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  stAddr.sin_port = htons(usPort);
  const bool bOk = connect(iSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
  close(iSocket);
  return bOk;
}

bool hasStubStatus() {
  // nginx prints its build options to stderr, hence the redirection. The answer decides whether
  // the configuration may use stub_status, since nginx refuses to start on a directive it does not
  // know.
  FILE* pPipe = popen((std::string(NGINX) + " -V 2>&1").c_str(), "r");
  if (pPipe == nullptr) return false;
  std::string strText;
  char acChunk[512];
  size_t uRead = 0;
  while ((uRead = fread(acChunk, 1, sizeof(acChunk), pPipe)) > 0) strText.append(acChunk, uRead);
  pclose(pPipe);
  return strText.find("http_stub_status_module") != std::string::npos;
}

// Callback for nftw: a nonzero result, as from a failed remove, ends the walk.
int removeEntry(const char* pcPath, const struct stat*, int, struct FTW*) {
  return remove(pcPath);
}

// libcurl takes any count other than the one it passed as an error and ends the transfer.
size_t appendBody(char* pcData, size_t uSize, size_t uCount, void* pUser) {
  static_cast<std::string*>(pUser)->append(pcData, uSize * uCount);
  return uSize * uCount;
}

}  // namespace

CNginxServer::CNginxServer(const std::vector<std::string>& vecPictures, uint32_t ulNames)
    : m_strDir(), m_iPid(-1), m_usPort(0) {
  if (access(NGINX, X_OK) != 0) fail(std::string(NGINX) + " is missing (scripts/setup --with bench)");
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char acDir[] = "/tmp/zq-bench-nginx.XXXXXX";
  if (mkdtemp(acDir) == nullptr) fail("mkdtemp");
  m_strDir = acDir;
  makeDir(m_strDir + "/www");
  makeDir(m_strDir + "/www/pics");
  makeDir(m_strDir + "/www/cams");
  makeDir(m_strDir + "/tmp");
  for (size_t i = 0; i < vecPictures.size(); ++i) {
    writeFile(m_strDir + "/www/pics/" + std::to_string(i) + ".jpg", vecPictures[i]);
  }
  for (uint32_t i = 0; i < ulNames; ++i) {
    // The target is relative to the link's own folder. With 3 pictures, cams/5.jpg points to
    // ../pics/2.jpg. vecPictures must not be empty when ulNames is above zero, because of the
    // modulo.
    const std::string strTarget = "../pics/" + std::to_string(i % vecPictures.size()) + ".jpg";
    const std::string strName = m_strDir + "/www/cams/" + std::to_string(i) + ".jpg";
    if (symlink(strTarget.c_str(), strName.c_str()) != 0) fail("symlink " + strName);
  }
  const bool bStatus = hasStubStatus();
  for (int iTry = 0; iTry < 5; ++iTry) {
    m_usPort = freePort();
    const std::string strTmp = m_strDir + "/tmp/";
    // Without a master process or a daemon, nginx stays in the forked process itself, so m_iPid is
    // the process that serves and the one that signals must reach.
    std::string strConf =
        "master_process off;\n"
        "daemon off;\n"
        "pid " + m_strDir + "/nginx.pid;\n"
        "error_log " + m_strDir + "/error.log warn;\n"
        "events { worker_connections 16384; }\n"
        "http {\n"
        "  access_log off;\n"
        "  sendfile on;\n"
        "  tcp_nodelay on;\n"
        "  keepalive_timeout 120s;\n"
        "  keepalive_requests 1000000;\n"
        "  client_body_temp_path " + strTmp + "body;\n"
        "  proxy_temp_path " + strTmp + "proxy;\n"
        "  fastcgi_temp_path " + strTmp + "fastcgi;\n"
        "  uwsgi_temp_path " + strTmp + "uwsgi;\n"
        "  scgi_temp_path " + strTmp + "scgi;\n"
        "  types { image/jpeg jpg; }\n"
        "  default_type application/octet-stream;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(m_usPort) + ";\n"
        "    root " + m_strDir + "/www;\n" +
        (bStatus ? "    location = /status { stub_status; }\n" : "") +
        "  }\n"
        "}\n";
    writeFile(m_strDir + "/nginx.conf", strConf);
    if (start()) return;
    // Does nothing if the child has already exited; after a timeout it ends the child before the
    // next start() overwrites m_iPid.
    stop();
  }
  fail("nginx did not start; see its error log in " + m_strDir);
}

CNginxServer::~CNginxServer() {
  stop();
  // FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS removes
  // the links in cams as links instead of following them.
  nftw(m_strDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool CNginxServer::start() {
  // The strings are built before the fork, so the child need not allocate: another thread could
  // have held the heap's lock at that moment.
  const std::string strConf = m_strDir + "/nginx.conf";
  const std::string strPrefix = m_strDir + "/";
  const std::string strLog = m_strDir + "/error.log";
  const pid_t iParent = getpid();
  m_iPid = fork();
  if (m_iPid < 0) fail("fork");
  if (m_iPid == 0) {
    // Stops with the benchmark, however the benchmark ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come, so the child checks
    // that its parent is still the same. The signal is tied to the thread that forked, which
    // therefore has to outlive the server.
    if (getppid() != iParent) _exit(1);
    execl(NGINX, NGINX, "-p", strPrefix.c_str(), "-c", strConf.c_str(), "-e", strLog.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the parent. start() sees the
    // exit through waitpid.
    _exit(127);
  }
  const auto oDeadline = std::chrono::steady_clock::now() + START_BOUND;
  while (std::chrono::steady_clock::now() < oDeadline) {
    int iStatus = 0;
    // Checked before answers(), because a program that took the port first would answer as well.
    // The child is reaped here, so m_iPid is cleared to keep stop() from signalling a number that
    // may be reused.
    if (waitpid(m_iPid, &iStatus, WNOHANG) == m_iPid) {
      m_iPid = -1;
      return false;  // it exited: most likely the port was taken
    }
    if (answers(m_usPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void CNginxServer::stop() {
  if (m_iPid <= 0) return;
  kill(m_iPid, SIGTERM);
  const auto oDeadline = std::chrono::steady_clock::now() + STOP_BOUND;
  int iStatus = 0;
  // Polls because waitpid has no timeout of its own. After SIGKILL, which cannot be caught or
  // ignored, a blocking wait is enough to reap the child.
  while (waitpid(m_iPid, &iStatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= oDeadline) {
      kill(m_iPid, SIGKILL);
      waitpid(m_iPid, &iStatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_iPid = -1;
}

tagNginxCounters CNginxServer::counters() const {
  tagNginxCounters stCounters;
  CURL* pCurl = curl_easy_init();
  if (pCurl == nullptr) return stCounters;
  std::string strBody;
  const std::string strUrl = "http://127.0.0.1:" + std::to_string(m_usPort) + "/status";
  curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
  curl_easy_setopt(pCurl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &strBody);
  long lStatus = 0;
  if (curl_easy_perform(pCurl) == CURLE_OK &&
      curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lStatus) == CURLE_OK && lStatus == 200) {
    // "Active connections: 1 \nserver accepts handled requests\n 5 5 10 \n..."
    unsigned long long ullActive = 0, ullAccepted = 0, ullHandled = 0, ullRequests = 0;
    // A space in the format matches any run of whitespace, line breaks included, so one call reads
    // all the lines. For the sample above accepted is 5 and requests 10; the handled count is read
    // only to get past it. With fewer than four numbers bKnown stays false.
    if (sscanf(strBody.c_str(), "Active connections: %llu server accepts handled requests %llu %llu %llu",
               &ullActive, &ullAccepted, &ullHandled, &ullRequests) == 4) {
      stCounters.bKnown = true;
      stCounters.ullActive = ullActive;
      stCounters.ullAccepted = ullAccepted;
      stCounters.ullRequests = ullRequests;
    }
  }
  curl_easy_cleanup(pCurl);
  return stCounters;
}

}  // namespace zqbench
