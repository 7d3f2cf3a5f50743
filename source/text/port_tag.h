// The "[PortID: n]" text that every log line of a filter carries.
#ifndef ZQ_SOURCE_PORT_TAG_H_
#define ZQ_SOURCE_PORT_TAG_H_

#include <stdint.h>

// Built as a temporary right before a log call; its text lives as long as
// the object. The longest text, for port 4294967295, has 20 characters.
class CPortTag {
 public:
  explicit CPortTag(uint32_t ulPortID);
  const char* getText() const { return m_szText; }

 private:
  char m_szText[32];
};

#endif  // ZQ_SOURCE_PORT_TAG_H_
