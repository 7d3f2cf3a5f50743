// CImageSource: construction, destruction, opening, closing and addressing.
#include "image_source.h"

#include <string.h>

#include "text/module_log.h"
#include "text/port_tag.h"
#include "text/url_reading.h"
#include "zelt_platform.h"

CImageSource::CImageSource(uint32_t ulPortID, const std::string& strFilterName)
    : m_ulPortID(ulPortID),
      m_strFilterName(strFilterName),
      m_oHttpConn(ulPortID),
      m_strPictureUrl(),
      m_oMutex(),
      m_bOpened(0),
      m_pcPictureBuf(nullptr),
      m_ulPictureLen(0),
      m_ulPictureOffset(0),
      m_ulWriteIndex(0),
      m_oPortTag(ulPortID),
      m_oNamedUrl() {
  ZELT_memzero(&m_stPacketHead, sizeof(m_stPacketHead));
  m_stPacketHead.ucHeadCode = PACKET_HEAD_CODE;
  for (tagPictureSlot& stSlot : m_astQueue) ZELT_memzero(&stSlot, sizeof(stSlot));
}

CImageSource::~CImageSource() {
  try {
    releaseResource();
  } catch (...) {
    ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s release CImageSource caught an execption.",
           "CImageSource::~CImageSource", m_oPortTag.getText());
  }
}

void CImageSource::releaseResource() {
  if (m_bOpened == 1) {
    m_oHttpConn.releaseHttp();
    m_bOpened = 0;
  }
  if (m_pcPictureBuf != nullptr) {
    ZELT_free(reinterpret_cast<void**>(&m_pcPictureBuf));
    m_pcPictureBuf = nullptr;
  }
  for (tagPictureSlot& stSlot : m_astQueue) {
    if (stSlot.pcData != nullptr) {
      stSlot.pcData -= stSlot.ulDataOffset;  // the block's start
      stSlot.ulDataOffset = 0;
      ZELT_free(reinterpret_cast<void**>(&stSlot.pcData));
      stSlot.pcData = nullptr;
      stSlot.bFull = 0;
    }
  }
  m_ulWriteIndex = 0;
  // The picture that was being cut lived in the buffer just freed: end it,
  // so that nothing is cut from the next opening's fresh buffer.
  endPicture();
}

uint32_t CImageSource::openDestSource() {
  static const char* const s_pcName = "CImageSource::openDestSource";
  if (m_bOpened == 1) {
    ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_FAILED, "[%s] %s have open http source.", s_pcName,
           m_oPortTag.getText());
    return SRC_ERR_ALREADY_OPEN;
  }
  const uint32_t ulInit = m_oHttpConn.initHttp();
  if (ulInit != SRC_OK) {
    ZQ_LOG(LOG_LEVEL_ERROR, ulInit, "[%s] %s failed to open http source.", s_pcName,
           m_oPortTag.getText());
    return SRC_ERR_OPEN_FAILED;
  }
  if (m_pcPictureBuf == nullptr) {
    m_pcPictureBuf = static_cast<char*>(ZELT_malloc(IMAGE_SOURCE_MODULE_ID, PICTURE_BUF_SIZE));
    if (m_pcPictureBuf == nullptr) {
      logNoMemory(s_pcName);
      m_oHttpConn.releaseHttp();
      return SRC_ERR_NO_MEMORY;
    }
  }
  m_bOpened = 1;
  m_strPictureUrl.clear();
  return SRC_OK;
}

void CImageSource::closeDestSource() { releaseResource(); }

__attribute__((noinline, cold)) void CImageSource::logNoMemory(const char* pcOperation) const {
  const int32_t lError = ZELT_getlasterr();
  ZQ_LOG(LOG_LEVEL_ERROR, SRC_ERR_NO_MEMORY, "[%s] %s Failed to malloc memory, system error is %ld",
         pcOperation, m_oPortTag.getText(), static_cast<long>(lError));
}

ZQ_PAUSED_PATH void CImageSource::setLocalAddr(const std::string& strUrl,
                                             uint32_t /*ulReserved*/) {
  // The line is written after the lock is released, from a copy of the
  // text: the next setLocalAddr may replace the reading meanwhile.
  char acShown[URL_TEXT_SIZE];
  {
    ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMutex);
    if (!oGuard.locked()) return;
    m_strPictureUrl = strUrl;
    // Hosts name a URL once a second, mostly the one they named last: that
    // costs a comparison. A new one is read here, once, under the lock that
    // guards the reading; every transfer holds that lock far longer.
    if (!m_oNamedUrl.holds(strUrl)) m_oNamedUrl = CUrlReading(strUrl);
    // The C library's copy, which the URL's copy above has just used: after
    // a host's pause the platform's would be pages of their own.
    const char* pcShown = m_oNamedUrl.getText();
    memcpy(acShown, pcShown, strlen(pcShown) + 1);
  }
  ZQ_LOG(LOG_LEVEL_DEBUG, SRC_OK, "[%s] %s try to get one picture from %s.",
         "CImageSource::setLocalAddr", m_oPortTag.getText(), acShown);
}
