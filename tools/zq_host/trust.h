// zq-host and the module's trust file (the module's source/trust/trust_file.h):
// what `check` says of an HTTPS camera's trust, and `zq-host trust URL`,
// which shows a camera's certificate and appends the pin of its key to the
// trust file after asking.
//
// Both read the certificate over a connection of their own, with libcurl's
// checks off (CURLOPT_CERTINFO, CURLOPT_CONNECT_ONLY): the certificate of a
// camera that the module refuses is exactly the one to look at. Nothing is
// sent over that connection.
#ifndef ZQ_TOOLS_ZQ_HOST_TRUST_H_
#define ZQ_TOOLS_ZQ_HOST_TRUST_H_

#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

#include "port_runner.h"

class CConsole;

// A camera's certificate as zq-host shows it; texts cleaned for printing.
struct tagCameraCertificate {
  bool bRead = false;
  std::string strWhy;  // why not, when !bRead
  std::string strHost;  // as the trust file compares it (lower case)
  uint16_t usPort = 0;
  std::string strSubject, strIssuer, strStart, strExpire, strNames;
  std::string strPin;  // "sha256//BASE64" of its public key
  // Read only with old TLS (TLS 1.0 on, OpenSSL's security level 0), as
  // an old-tls line of the trust file allows it.
  bool bOldTls = false;
};

// Connects to strUrl's camera (https only) and reads its certificate; for
// a camera that refuses the machine's TLS settings, once more with old TLS.
tagCameraCertificate readCameraCertificate(const std::string& strUrl);

// check's lines on the trust of one HTTPS URL after its fetches: "pinned"
// for a camera that the trust file pins and that gave a picture; for a
// certificate refused as untrusted or for another name, its key's pin and
// the exact line to add; for a key that is not the pinned one, the key seen.
void printTrust(CConsole& oConsole, const std::string& strPortLabel, const std::string& strUrl,
                const std::vector<tagJobResult>& vecResults);

// What is wrong with the trust file, as the module reads it: nothing when
// there is none or it is plain; else its refusal, its bad lines, its pins
// that apply less than they seem to and its unread authority files.
void printTrustState(CConsole& oConsole);

// After zq-host fetch: for each URL whose camera showed another key than
// the pinned one (libcurl error 90), the same lines as check prints: that
// the key changed, the key it showed and the pin line that would trust it.
void explainChangedKeys(CConsole& oConsole, const std::vector<std::string>& vecUrls,
                        const std::vector<tagJobResult>& vecResults);

// zq-host trust: replaces the pins of the camera's host and port with the
// pin of the key it shows (both shown, after asking), or appends it; every
// other line stays as it was. 0 when the line was added or was there already, 1 when it
// was not added (declined, a camera that cannot be read, a file that every
// user may write or that cannot be written), 2 for a URL that is not https.
int runTrust(CConsole& oConsole, const std::string& strUrl, bool bYes, std::istream& oAnswers);

#endif  // ZQ_TOOLS_ZQ_HOST_TRUST_H_
