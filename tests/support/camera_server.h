// A camera stand-in (camera_server.py) on 127.0.0.1, on a port it picks:
// one picture on every path, over HTTP or HTTPS, behind Basic or Digest
// authentication or none. It counts the connections it accepted and records
// each request's Authorization scheme, status and User-Agent.
//
// Also the tests' certificate authority (make_test_certs.py): certificates
// made in a fresh folder, never installed anywhere.
//
// Both stop and clean up in their destructors; the server process also dies
// with the test process and stops by itself after a generous lifetime.
#ifndef ZQ_TESTS_SUPPORT_CAMERA_SERVER_H_
#define ZQ_TESTS_SUPPORT_CAMERA_SERVER_H_

#include <string>
#include <vector>

#include "python_http_server.h"

namespace zqtest {

struct tagCameraOptions {
  std::string strAuth = "none";  // "none", "basic", "digest" or "both"
  std::string strUser = "admin";
  std::string strPassword;
  int iStaleAfter = 0;   // a new nonce after this many pictures (Digest)
  int iCloseAfter = 0;   // the camera closes each connection after this many responses
  std::string strCertStem;  // HTTPS with DIR/STEM.pem and DIR/STEM.key
  bool bStallHandshake = false;  // accepts, and never says a word
  // Sent after each answer, on the kept connection: "none", "crlf" or
  // "answer" (a whole second answer, body STALE-ANSWER).
  std::string strExtra = "none";
  bool bExtraJoined = false;  // over TLS: in the same write as the body (same record)
  bool bHttp2 = false;        // HTTPS over HTTP/2 only (with strCertStem)
  bool bOldTls = false;       // TLS 1.0 only at security level 0 (with strCertStem "oldcam")
  std::string strPicture = "picture";
};

struct tagCameraRequest {
  int iConnection;
  std::string strScheme;  // "Basic", "Digest" or "-"
  int iStatus;
  std::string strUserAgent;
};

class CCameraServer {
 public:
  explicit CCameraServer(const tagCameraOptions& stOptions);
  ~CCameraServer();

  CCameraServer(const CCameraServer&) = delete;
  CCameraServer& operator=(const CCameraServer&) = delete;

  int port() const { return m_stChild.iPort; }
  // "SCHEME://[USERINFO@]127.0.0.1:PORT" + strPath; http or https by the
  // options, strUserInfo as given ("user:password").
  std::string url(const std::string& strPath, const std::string& strUserInfo = "") const;

  size_t connections() const;
  std::vector<tagCameraRequest> requests() const;

 private:
  std::vector<std::string> eventLines() const;

  std::string m_strDir;
  bool m_bTls;
  tagChildServer m_stChild;
};

class CTestCertificates {
 public:
  CTestCertificates();  // throws std::runtime_error when they cannot be made
  ~CTestCertificates();

  CTestCertificates(const CTestCertificates&) = delete;
  CTestCertificates& operator=(const CTestCertificates&) = delete;

  const std::string& dir() const { return m_strDir; }
  // The authority's certificate, the tests' private trust store.
  std::string caFile() const { return m_strDir + "/ca.pem"; }
  // "DIR/STEM", for tagCameraOptions::strCertStem: good, other, expired, stranger,
  // selfsigned, oldcam (RSA-1024, SHA-1; make_test_certs.py).
  std::string stem(const std::string& strName) const { return m_strDir + "/" + strName; }
  // The pin of that certificate's key, "sha256//BASE64", as Python's
  // cryptography computed it.
  std::string pin(const std::string& strName) const;

 private:
  std::string m_strDir;
};

}  // namespace zqtest

#endif  // ZQ_TESTS_SUPPORT_CAMERA_SERVER_H_
