/*
 * Runs a Python camera server as a child process, and makes test certificates with a Python
 * script, each in a fresh folder under /tmp. The constructor writes the picture, turns the options
 * into command-line arguments and starts the child. From then on the events file in that folder is
 * the channel back: the request and connection queries read it again at each call and keep no
 * state of their own. Each class owns its folder and removes it when destroyed, or when its
 * constructor fails.
 */
#include "camera_server.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zqtest {

namespace {

// Debian's Python, which has the cryptography package the certificates
// need (scripts/debian-packages-test.txt installs both).
const char* const PYTHON = "/usr/bin/python3";

std::string makeTempDir(const char* pcPrefix) {
  std::string strTemplate = std::string("/tmp/") + pcPrefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  if (mkdtemp(&strTemplate[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  return strTemplate;
}

}  // namespace

CCameraServer::CCameraServer(const tagCameraOptions& stOptions)
    : m_strDir(makeTempDir("zq-camera")), m_bTls(!stOptions.strCertStem.empty()) {
  // A constructor that throws gets no destructor call, so the handler must remove the folder
  // itself.
  try {
    {
      // The inner scope closes the stream, which flushes the picture to disk before the child
      // starts.
      std::ofstream oPicture(m_strDir + "/picture", std::ios::binary);
      oPicture.write(stOptions.strPicture.data(),
                     static_cast<std::streamsize>(stOptions.strPicture.size()));
    }
    std::vector<std::string> vecArgs = {
        PYTHON, "-u", ZQ_TEST_SUPPORT_DIR "/camera_server.py",
        "--events", m_strDir + "/events", "--picture", m_strDir + "/picture",
        "--auth", stOptions.strAuth, "--user", stOptions.strUser,
        "--password", stOptions.strPassword,
        "--stale-after", std::to_string(stOptions.iStaleAfter),
        "--close-after", std::to_string(stOptions.iCloseAfter), "--extra", stOptions.strExtra};
    if (m_bTls) {
      vecArgs.insert(vecArgs.end(), {"--cert", stOptions.strCertStem + ".pem", "--key",
                                     stOptions.strCertStem + ".key"});
    }
    if (stOptions.bStallHandshake) vecArgs.push_back("--stall-handshake");
    if (stOptions.bExtraJoined) vecArgs.push_back("--extra-joined");
    if (stOptions.bHttp2) vecArgs.push_back("--http2");
    if (stOptions.bOldTls) vecArgs.push_back("--old-tls");
    m_stChild = startPythonServer(vecArgs);
  } catch (...) {
    std::error_code oIgnored;
    std::filesystem::remove_all(m_strDir, oIgnored);
    throw;
  }
}

CCameraServer::~CCameraServer() {
  // The child goes first, since it works with files in the folder removed next.
  stopChildServer(m_stChild);
  std::error_code oIgnored;
  std::filesystem::remove_all(m_strDir, oIgnored);
}

std::string CCameraServer::url(const std::string& strPath, const std::string& strUserInfo) const {
  return std::string(m_bTls ? "https://" : "http://") +
         (strUserInfo.empty() ? "" : strUserInfo + "@") + "127.0.0.1:" +
         std::to_string(port()) + strPath;
}

std::vector<std::string> CCameraServer::eventLines() const {
  // A file that cannot be opened gives an empty list, not an error.
  std::ifstream oEvents(m_strDir + "/events");
  std::vector<std::string> vecLines;
  std::string strLine;
  while (std::getline(oEvents, strLine)) vecLines.push_back(strLine);
  return vecLines;
}

size_t CCameraServer::connections() const {
  size_t uCount = 0;
  // rfind from position 0 tests for the prefix alone; the bool adds 0 or 1.
  for (const std::string& strLine : eventLines()) uCount += strLine.rfind("accept ", 0) == 0;
  return uCount;
}

std::vector<tagCameraRequest> CCameraServer::requests() const {
  std::vector<tagCameraRequest> vecRequests;
  for (const std::string& strLine : eventLines()) {
    std::istringstream oIn(strLine);
    std::string strKind;
    tagCameraRequest stRequest{};
    // "request 2 Digest 200 agent/1.0" gives connection 2, scheme Digest, status 200. Other kinds
    // of line, and lines with a field missing, are skipped.
    if (oIn >> strKind && strKind == "request" &&
        oIn >> stRequest.iConnection >> stRequest.strScheme >> stRequest.iStatus >>
            stRequest.strUserAgent) {
      vecRequests.push_back(stRequest);
    }
  }
  return vecRequests;
}

CTestCertificates::CTestCertificates() : m_strDir(makeTempDir("zq-certs")) {
  const std::string strCommand = std::string(PYTHON) + " " ZQ_TEST_SUPPORT_DIR
                                 "/make_test_certs.py " + m_strDir;
  const int iStatus = system(strCommand.c_str());
  // WEXITSTATUS means something only after WIFEXITED, hence the order of the tests.
  if (iStatus == -1 || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
    std::error_code oIgnored;
    std::filesystem::remove_all(m_strDir, oIgnored);
    throw std::runtime_error("cannot make the test certificates: " + strCommand);
  }
}

std::string CTestCertificates::pin(const std::string& strName) const {
  std::ifstream oFile(stem(strName) + ".pin");
  std::string strPin;
  // Reading with >> leaves out the line end; a missing or empty file throws.
  if (!(oFile >> strPin)) throw std::runtime_error("no pin for the test certificate " + strName);
  return strPin;
}

CTestCertificates::~CTestCertificates() {
  std::error_code oIgnored;
  std::filesystem::remove_all(m_strDir, oIgnored);
}

}  // namespace zqtest
