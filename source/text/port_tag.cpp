#include "port_tag.h"

#include "zelt_platform.h"

CPortTag::CPortTag(uint32_t ulPortID) {
  ZELT_snprintf(m_szText, sizeof(m_szText), "[PortID: %lu]",
                static_cast<unsigned long>(ulPortID));
  // The platform's snprintf need not terminate a truncated text.
  m_szText[sizeof(m_szText) - 1] = '\0';
}
