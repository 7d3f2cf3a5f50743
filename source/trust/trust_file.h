// The camera trust file: what the administrator tells the module to trust
// besides the system's store. Read by the module (camera_trust.h) and by
// zq-host, which shows and appends its lines. One rule a line:
//
//   # a comment; blank lines are ignored
//   pin HOST[:PORT] sha256//BASE64   that camera's public key, and only it
//   authority PATH                   a PEM file of authorities, for every camera
//   old-tls HOST[:PORT]              that camera may speak TLS 1.0 and 1.1, with
//                                    weak keys and SHA-1 (OpenSSL's security
//                                    level 0), for its own connections alone
//
// HOST is a name or an IP address, an IPv6 address in brackets; no port
// means 443. BASE64 is the SHA-256 of the key's SubjectPublicKeyInfo in
// libcurl's form (CURLOPT_PINNEDPUBLICKEY). Several pins of one camera are
// all accepted (a key being replaced). PATH is absolute. An old-tls line counts
// only beside a pin line of the same host and port: old TLS is allowed for
// a camera whose key is pinned, never for one trusted by a name.
//
// Only parsing here (with libcurl's URL parser, which names the host of a
// pin as it names a URL's): no file system, no logging. The problems'
// texts are the module's words and cleaned pieces of the line.
#ifndef ZQ_SOURCE_TRUST_FILE_H_
#define ZQ_SOURCE_TRUST_FILE_H_

#include <stdint.h>

#include <string>
#include <vector>

// The file the module reads: the path in ZQ_IMAGE_SOURCE_TRUST when it is
// set and not empty, TRUST_FILE_DEFAULT otherwise.
extern const char* const TRUST_FILE_DEFAULT;
extern const char* const TRUST_FILE_VARIABLE;
std::string trustFilePath();

struct tagTrustPin {
  std::string strHost;  // lower case; an IPv6 address with its brackets
  uint16_t usPort;
  std::string strPin;  // "sha256//BASE64"
};

// A camera of an old-tls line.
struct tagTrustCamera {
  unsigned uLine;
  std::string strHost;  // as in tagTrustPin
  uint16_t usPort;
};

struct tagTrustAuthority {
  unsigned uLine;
  std::string strPath;
};

struct tagTrustProblem {
  unsigned uLine;
  std::string strWhat;  // what is wrong, in words
};

struct tagTrustRules {
  std::vector<tagTrustPin> vecPins;
  std::vector<tagTrustAuthority> vecAuthorities;
  std::vector<tagTrustCamera> vecOldTls;  // each beside a pin of its camera
  std::vector<tagTrustProblem> vecProblems;  // the bad lines, which count for nothing
  std::vector<tagTrustProblem> vecNotes;     // good lines that apply less than they seem to

  bool empty() const { return vecPins.empty() && vecAuthorities.empty(); }
  // The pins of one camera joined by ';' as libcurl takes them, "" for none.
  std::string pinsOf(const std::string& strHost, uint16_t usPort) const;
  // Whether an old-tls line names that camera.
  bool oldTlsOf(const std::string& strHost, uint16_t usPort) const;
};

// Reads the file's text; every good line counts, each bad one is a problem.
tagTrustRules parseTrustText(const std::string& strText);

// "HOST[:PORT]" of a pin line; false with the reason in strWhy.
bool parseCameraAddress(const std::string& strText, std::string& strHost, uint16_t& usPort,
                        std::string& strWhy);
// True for "sha256//" and the 44 base64 characters of 32 bytes.
bool isKeyPin(const std::string& strText);
// A host as pins are compared: lower case (an IPv6 address keeps its brackets).
std::string trustHostOf(const std::string& strHost);
// The pin line of one camera: "pin HOST sha256//..." for port 443,
// "pin HOST:PORT sha256//..." otherwise.
std::string pinLineOf(const std::string& strHost, uint16_t usPort, const std::string& strPin);
// "old-tls HOST" or "old-tls HOST:PORT", likewise.
std::string oldTlsLineOf(const std::string& strHost, uint16_t usPort);
// What a camera's connections get from an old-tls line: TLS 1.0 at least
// (CURLOPT_SSLVERSION) and this cipher list (CURLOPT_SSL_CIPHER_LIST),
// OpenSSL's default ciphers at security level 0.
extern const char* const OLD_TLS_CIPHERS;

#endif  // ZQ_SOURCE_TRUST_FILE_H_
