/*
 * Picks one piece of advice for a finished fetch, the first that fits. hintFor goes from the most
 * specific evidence to the least: a picture that came late, an answer that is no picture, a
 * refusal of old TLS, libcurl's code, then the HTTP status. Rejected passwords and certificates
 * have several possible causes under one code, so unauthorisedHint and tlsHint look further into
 * the result. Nothing is stored between calls, and an empty string means no advice.
 */
#include "check_hints.h"

#include "text/url_reading.h"
#include "trust/old_tls.h"
#include "url_text.h"

namespace {

// libcurl's codes for the failures that have hints of their own.
constexpr long CURL_UNSUPPORTED_PROTOCOL = 1;
constexpr long CURL_RESOLVE = 6;
constexpr long CURL_CONNECT = 7;
// This is libcurl's write error, which it returns when the receiver of the data takes less than it
// was handed. The hint reads it as an answer over the module's size limit.
constexpr long CURL_TOO_LARGE = 23;
constexpr long CURL_TIMEOUT = 28;
constexpr long CURL_TLS_CONNECT = 35;
constexpr long CURL_EMPTY_REPLY = 52;
constexpr long CURL_RECV = 56;
constexpr long CURL_PEER_VERIFY = 60;
constexpr long CURL_CA_FILE = 77;

// "Digest or Basic" names a scheme the module answers.
bool answerable(const std::string& strSchemes) {
  // One known scheme in the text is enough: "Negotiate, Digest" passes, "Negotiate" alone does
  // not. The search is case-sensitive.
  return strSchemes.find("Basic") != std::string::npos ||
         strSchemes.find("Digest") != std::string::npos;
}

// The tests build on each other: first whether the camera named a scheme, then whether the URL has
// credentials, then whether the module can answer that scheme. Only when all three hold is the
// password itself left to blame.
std::string unauthorisedHint(const tagJobResult& stResult, const tagUrlParts& stUrl) {
  std::string strAsked = stResult.bHasReport ? stResult.stReport.strAuthOffered : "";
  // The report comes first as the source of the scheme; the failure's own text fills in when there
  // is no report or it names none.
  if (strAsked.empty()) strAsked = stResult.stFailure.strAsked;
  if (strAsked.empty()) {
    return "The camera refused the request without naming an authentication scheme: it may "
           "want a login through its web page, or a key in the URL (see its manual).";
  }
  if (!stUrl.bCredentials) {
    return "No password: the camera asks for " + strAsked +
           " authentication and the URL carries no user name and password. Put them in the "
           "URL as " + stUrl.strScheme + "://USER:PASSWORD@" + stUrl.strHostPort +
           "/... (zq-host and the module never print them).";
  }
  if (!answerable(strAsked)) {
    return "Wrong scheme: the camera asks for " + strAsked +
           " authentication, and the module answers only Basic and Digest. Switch the "
           "camera's HTTP authentication to Digest (or Basic over HTTPS).";
  }
  // Stays empty when it is not known which credentials were sent, and the sentence below then
  // leaves that clause out.
  std::string strUsed = stResult.bHasReport ? stResult.stReport.strAuthUsed : "";
  return "Wrong user name or password: the camera asked for " + strAsked +
         " authentication" + (strUsed.empty() ? "" : ", got " + strUsed + " credentials,") +
         " and refused them. Check both; in the URL, characters such as @ : / # % ? in a "
         "password must be written percent-encoded (@ as %40, : as %3A, # as %23).";
}

// The libcurl code says only that the certificate was not accepted, so the cause is read from the
// error text. The matches depend on the wording of that text; whatever matches neither test gets
// the general advice on untrusted certificates.
std::string tlsHint(const tagJobResult& stResult) {
  const std::string& strWhy = stResult.stFailure.strText;
  if (strWhy.find("expired") != std::string::npos) {
    return "Expired certificate: the camera's certificate is past its end date. Renew it on "
           "the camera (or set the camera's clock if it is far off).";
  }
  // Two wordings of a name mismatch are covered: libcurl may say that no alternative certificate
  // subject name matches, or that a name does not match the target.
  if (strWhy.find("subject name") != std::string::npos ||
      strWhy.find("does not match") != std::string::npos) {
    return "The certificate names another host: pin the camera's key (its pin line below the "
           "summary, or `zq-host trust URL`), use the host name the camera's certificate was "
           "made for in the URL, or give the camera a certificate for this name.";
  }
  return "Untrusted certificate: the camera's certificate is not signed by an authority this "
         "machine trusts (a self-signed camera is its own authority). For a camera's own "
         "certificate, pin its key (its pin line below the summary, or `zq-host trust URL`). "
         "To trust an authority for the module alone, name its PEM file in an authority line "
         "of the trust file; for every program on Debian, copy it to /usr/local/share/ca-certificates/"
         "NAME.crt and run `update-ca-certificates` as root; do not turn checking off.";
}

// A first byte later than this is slow: a live camera starts its answer
// within a fraction of a second over a connection it already has.
constexpr double SLOW_FIRST_BYTE_MS = 1000.0;

// A picture that came, but late: the camera was slow to start its answer.
std::string slowHint(const tagJobResult& stResult) {
  // The limit itself counts as slow: 999.9 ms gives no hint, 1000.0 ms does. Without a report
  // there is no first-byte time to judge by.
  if (!stResult.bHasReport || stResult.stReport.dFirstByteMs < SLOW_FIRST_BYTE_MS) return "";
  // No figure of this fetch in the text: a port's hint is given once, and
  // the row above it already shows the first byte's time.
  return "Slow to answer: the camera took 1 s or more to start its answer (the 1st byte "
         "column), and the module waited for it (up to 10 s of silence), "
         "holding the port meanwhile. A camera that is busy (other clients, a high resolution, "
         "a slow CPU) or a slow link is the usual cause; a lower resolution or fewer clients "
         "help.";
}

}  // namespace

std::string hintFor(const tagJobResult& stResult, const std::string& strUrl) {
  const CUrlReading oUrl(strUrl);
  const tagUrlParts stUrl = urlPartsOf(oUrl);
  // Only what a log line would show of the URL: nothing of one not shown.
  const bool bShown = oUrl.isShown();
  // A picture leaves here whatever its speed, so everything below deals with fetches that gave
  // none.
  if (stResult.enState == tagJobResult::State::kPicture) return slowHint(stResult);
  // Stands in the refused-connection hint; "it" takes the place of a host that must not be shown
  // or could not be read.
  const std::string strWhere = bShown && !stUrl.strHostPort.empty() ? stUrl.strHostPort : "it";
  // rfind with position 0 tests for a prefix. The reason has to keep beginning with these words,
  // or such a fetch falls through to the codes below.
  if (stResult.enState == tagJobResult::State::kFailed &&
      stResult.strReason.rfind("not a picture", 0) == 0) {
    return "Not a picture: the URL gives a page or text, not a picture. It is likely the "
           "camera's web page; its snapshot URL (often ending in .jpg or .cgi) is in the "
           "camera's manual or found by opening the page in a browser.";
  }
  // A camera of a few years ago speaks HTTPS all right: never "try http://".
  const EOldTls enOld = oldTlsRefusal(stResult.stFailure.lCurlCode, 0,
                                      stResult.stFailure.strText + " " + stResult.strReason);
  if (enOld != EOldTls::NONE) {
    return std::string("Old TLS: the camera ") + oldTlsWords(enOld) +
           ", which this machine's TLS settings refuse. Allow it for this camera alone with its "
           "pin and an old-tls line in the trust file (the lines below the summary, or `zq-host trust "
           "URL`); every other camera keeps the machine's settings.";
  }
  // Each case that has advice returns it. A code without a case, such as 0 for a transfer that
  // libcurl completed, goes on to the HTTP status.
  switch (stResult.stFailure.lCurlCode) {
    case CURL_UNSUPPORTED_PROTOCOL:
      return "Not an http:// or https:// URL: the module fetches over HTTP and HTTPS only. "
             "Use the camera's HTTP snapshot URL.";
    case CURL_RESOLVE:
      return "Unknown host: the host name does not resolve. Check its spelling, or use the "
             "camera's IP address.";
    case CURL_CONNECT:
      return "Connection refused or unreachable: nothing accepts connections at " + strWhere +
             ". Check the address and the port (80 for http, 443 for https unless the camera "
             "says otherwise) and that the camera is on.";
    case CURL_TIMEOUT:
      return "Time-out: the camera did not answer, or too slowly, within the module's time "
             "limits. Check that the address is the camera's and that no firewall drops the "
             "packets; a camera that is busy may answer a later try (--repeat).";
    case CURL_TLS_CONNECT:
    case CURL_EMPTY_REPLY:
    case CURL_RECV:
      // A broken handshake, an empty reply and a failed read all may mean the wrong scheme for the
      // port, so the advice is to try the other one from what the URL uses.
      if (stUrl.strScheme == "https") {
        return "Wrong scheme? The TLS handshake failed: the camera may speak plain HTTP on "
               "this port. Try http:// (or the camera's HTTPS port).";
      }
      return "The connection broke off: the camera may speak HTTPS on this port. Try https://.";
    // A bad certificate and an unreadable authority file both end in the certificate advice.
    case CURL_PEER_VERIFY:
    case CURL_CA_FILE:
      return tlsHint(stResult);
    case CURL_TOO_LARGE:
      return "The answer is larger than the module takes: choose a smaller resolution or a "
             "stronger compression on the camera.";
    default:
      break;
  }
  // Reached only when libcurl's code had no advice, so a time-out is explained as a time-out even
  // if a status had been received.
  switch (stResult.stFailure.lStatus) {
    case 400:
      // Web servers commonly answer 400 to plain HTTP sent to their HTTPS port, so over http the
      // scheme is the first suspect; over https that cause is ruled out.
      return stUrl.strScheme == "http"
                 ? "Bad request: if the camera speaks HTTPS on this port, try https://."
                 : "Bad request: check the URL's path and parameters.";
    case 401:
      return unauthorisedHint(stResult, stUrl);
    case 403:
      return "Forbidden: the camera knows the user but does not let it see pictures. Give the "
             "user the right to view, or use another account.";
    case 404:
      return "No such path on the camera: look up its snapshot URL in its manual.";
    default:
      break;
  }
  // Any other failure, a status of 500 for one, gets no advice, and runCheck then prints nothing
  // under the row.
  return std::string();
}
