#include "url_reading.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include <curl/curl.h>

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* pUrl) const { curl_url_cleanup(pUrl); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A part as libcurl holds it; false when the URL has no such part.
bool getPart(CURLU* pUrl, CURLUPart enPart, unsigned int uFlags, std::string* pstrText) {
  char* pcText = nullptr;
  pstrText->clear();
  if (curl_url_get(pUrl, enPart, &pcText, uFlags) != CURLUE_OK) return false;
  std::unique_ptr<char, decltype(&curl_free)> pText(pcText, &curl_free);
  if (pcText != nullptr) pstrText->assign(pcText);
  return true;
}

// strUrl into pUrl as the transfer reads it, its parts into *pstParts.
bool parse(CURLU* pUrl, const std::string& strUrl, tagReadUrlParts* pstParts) {
  // libcurl guesses http for a URL without a scheme, as the transfer does.
  if (curl_url_set(pUrl, CURLUPART_URL, strUrl.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  tagReadUrlParts& p = *pstParts;
  // file:///path has no host, nor a scheme to show it by.
  if (!getPart(pUrl, CURLUPART_SCHEME, 0, &p.strScheme)) return false;
  p.bHasUser = getPart(pUrl, CURLUPART_USER, 0, &p.strUser);
  p.bHasPassword = getPart(pUrl, CURLUPART_PASSWORD, 0, &p.strPassword);
  p.bHasOptions = getPart(pUrl, CURLUPART_OPTIONS, 0, &p.strOptions);
  getPart(pUrl, CURLUPART_HOST, 0, &p.strHost);
  p.bHasZone = getPart(pUrl, CURLUPART_ZONEID, 0, &p.strZone);
  p.bHasPort = getPart(pUrl, CURLUPART_PORT, 0, &p.strPort);
  getPart(pUrl, CURLUPART_PATH, 0, &p.strPath);
  getPart(pUrl, CURLUPART_QUERY, 0, &p.strQuery);
  getPart(pUrl, CURLUPART_FRAGMENT, 0, &p.strFragment);
  return true;
}

bool decodesToControl(const std::string& strPart) {
  for (char c : percentDecoded(strPart)) {
    const unsigned char uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7F) return true;
  }
  return false;
}

}  // namespace

CUrlReading::CUrlReading() noexcept = default;

CUrlReading::CUrlReading(const std::string& strUrl) noexcept {
  try {
    read(strUrl);
  } catch (...) {
    // Out of memory: nothing read, nothing shown, no camera named, and the
    // reading holds no URL, so that nothing takes it for one.
    *this = CUrlReading();
    m_bOutOfMemory = true;
    m_bShown = false;
  }
}

void CUrlReading::read(const std::string& strUrl) {
  m_strUrl = strUrl;
  if (strUrl.size() <= URL_KEPT) memcpy(m_acUrl, strUrl.data(), strUrl.size());
  if (strUrl.empty()) return;
  m_bShown = false;
  CurlUrlPtr pUrl(curl_url());
  if (!pUrl) throw std::bad_alloc();
  tagReadUrlParts stParts;
  if (!parse(pUrl.get(), strUrl, &stParts)) return;
  m_bRead = true;
  m_strScheme = stParts.strScheme;
  m_strHost = stParts.strHost;
  getPart(pUrl.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &m_strPort);
  const unsigned long ulPort = strtoul(m_strPort.c_str(), nullptr, 10);
  m_ulPort = ulPort <= 65535 ? static_cast<uint32_t>(ulPort) : 0;
  m_strCamera = m_strScheme + "|" + m_strHost + "|" + stParts.strZone + "|" + m_strPort + "|";
  m_bCredentials = !stParts.strUser.empty() || !stParts.strPassword.empty();
  m_bControlInCredentials = decodesToControl(stParts.strUser) ||
                            decodesToControl(stParts.strPassword) ||
                            decodesToControl(stParts.strOptions);

  // libcurl tidies some parts only on a second reading (a host "%30"
  // decodes to "0", which reads again as "0.0.0.0"). The text shown is the
  // one that reads back as itself; the secrets went with the first pass.
  std::string strText = maskUrlParts(strUrl, stParts);
  for (int iPass = 0; iPass < 3 && !strText.empty(); ++iPass) {
    // A handle of its own: a URL set on a handle that holds one is read
    // relative to it.
    CurlUrlPtr pAgain(curl_url());
    tagReadUrlParts stAgain;
    const std::string strAgain = pAgain && parse(pAgain.get(), strText, &stAgain)
                                     ? maskUrlParts(strText, stAgain)
                                     : "";
    if (strAgain == strText) {
      // maskUrlParts keeps the text within URL_TEXT_SIZE with its NUL.
      memcpy(m_acText, strText.c_str(), strText.size() + 1);
      m_bShown = true;
      return;
    }
    strText = strAgain;
  }
}
