#include "port_tag.h"

#include <string.h>

#include "url_mask_rules.h"

// Written by hand rather than with snprintf: every fetch's log lines carry
// the tag, and after a host's pause the formatting code of snprintf alone
// costs a call microseconds of cold pages.
ZQ_PAUSED_PATH CPortTag::CPortTag(uint32_t ulPortID) {
  static const char s_acHead[] = "[PortID: ";
  char acDigits[10];
  size_t uDigits = 0;
  do {
    acDigits[uDigits++] = static_cast<char>('0' + ulPortID % 10);
    ulPortID /= 10;
  } while (ulPortID != 0);
  memcpy(m_szText, s_acHead, sizeof(s_acHead) - 1);
  size_t uAt = sizeof(s_acHead) - 1;
  while (uDigits > 0) m_szText[uAt++] = acDigits[--uDigits];
  m_szText[uAt++] = ']';
  m_szText[uAt] = '\0';
}
