// A URL as log lines may show it: the password of the user part, and the
// values of query and fragment parameters whose names look like secrets
// (pwd, password, token, key, auth, sig, ...; any case), replaced by "***".
// A URL that libcurl's own parser rejects is not shown at all.
//
// Built as a temporary right before a log call, like CPortTag. Only log
// lines use this; libcurl always gets the URL unchanged.
#ifndef ZQ_SOURCE_LOGGABLE_URL_H_
#define ZQ_SOURCE_LOGGABLE_URL_H_

#include <string>

class CLoggableUrl {
 public:
  // Never throws: a log line must not change what the caller does.
  explicit CLoggableUrl(const std::string& strUrl) noexcept;
  const char* getText() const { return m_acText; }

 private:
  void copyText(const char* pcText) noexcept;

  char m_acText[1024];
};

// True when a query parameter of this (decoded) name carries a secret.
bool isSecretParameterName(const std::string& strName);

#endif  // ZQ_SOURCE_LOGGABLE_URL_H_
