// Compiled with -m32 -fsyntax-only by the test found_headers_compile_m32:
// every host declaration must build in a 32-bit process, and the host's
// packet descriptor must have its 32-bit layout there.
#include "zelt_platform.h"
#include "zq_image_packet_head.h"
#include "zq_source_filter.h"

#include <stddef.h>

#include <type_traits>

static_assert(sizeof(void*) == 4, "this check only means something in a 32-bit build");
static_assert(offsetof(CDataPacket, m_ulBufferLen) == 24, "length at byte 24");
static_assert(offsetof(CDataPacket, m_pcBufferAddr) == 28, "address right after the length");
static_assert(sizeof(tagImagePacketHead) == 20, "the packet header has no gaps");

// The export pointer types must match the declared exports.
static_assert(std::is_same<PFN_GloalFilterInital, decltype(&GloalFilterInital)>::value, "");
static_assert(std::is_same<PFN_GloalFilterRelease, decltype(&GloalFilterRelease)>::value, "");
static_assert(std::is_same<PFN_createSourceFilter, decltype(&createSourceFilter)>::value, "");
static_assert(std::is_same<PFN_deleteSourceFilter, decltype(&deleteSourceFilter)>::value, "");
static_assert(std::is_same<PFN_getMediaOperateInstance,
                           decltype(&getMediaOperateInstance)>::value, "");
