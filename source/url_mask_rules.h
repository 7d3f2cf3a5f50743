// The masking rules that both readings of a URL share (loggable_url.cpp's
// through libcurl, plain_url.cpp's without it), on text as written.
#ifndef ZQ_SOURCE_URL_MASK_RULES_H_
#define ZQ_SOURCE_URL_MASK_RULES_H_

#include <stddef.h>

// Code that runs once a second after a pause (a host naming its camera's
// URL, a fetch's log lines): GCC places it in .text.hot, which the linker
// keeps together, so that such a call finds its code on few pages. After a
// pause every other page costs it a cold TLB and cache miss.
#define ZQ_PAUSED_PATH __attribute__((hot))

// A name as names are written: letters, digits, "_-.[]" and escapes.
ZQ_PAUSED_PATH bool looksLikeName(const char* pcName, size_t uLength);
// A plain word or number ("1", "640x480", "snapPicture2").
ZQ_PAUSED_PATH bool looksLikePlainValue(const char* pcValue, size_t uLength);
// isHarmlessParameterName for a decoded name given as bytes.
ZQ_PAUSED_PATH bool isHarmlessName(const char* pcName, size_t uLength);

#endif  // ZQ_SOURCE_URL_MASK_RULES_H_
