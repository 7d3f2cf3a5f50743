// The level below which the module makes no log line (module_log.h).
#include <stdlib.h>
#include <strings.h>

#include "text/module_log.h"

// Turns an environment variable into the threshold that the log macros test before evaluating
// their arguments.
std::atomic<int> g_iModuleLogLevel{LOG_LEVEL_DEBUG};

const char* zqReadModuleLogLevel() noexcept {
  static const struct {
    const char* pcName;
    tagZqLogLevel enLevel;
  } s_astLevels[] = {{"debug", LOG_LEVEL_DEBUG},
                     {"info", LOG_LEVEL_INFO},
                     {"warn", LOG_LEVEL_WARN},
                     {"error", LOG_LEVEL_ERROR}};
  const char* const pcText = getenv("ZQ_IMAGE_SOURCE_LOG_LEVEL");
  int iLevel = LOG_LEVEL_DEBUG;
  // Null counts as known, so strcasecmp below never receives it.
  bool bKnown = pcText == nullptr || pcText[0] == '\0';
  for (const auto& stLevel : s_astLevels) {
    if (!bKnown && strcasecmp(pcText, stLevel.pcName) == 0) {
      iLevel = stLevel.enLevel;
      bKnown = true;
    }
  }
  // Unknown text such as "verbose" also stores debug, replacing any level from an earlier call.
  g_iModuleLogLevel.store(iLevel, std::memory_order_relaxed);
  // Points into the environment itself, so a later setenv may invalidate it.
  return bKnown ? nullptr : pcText;
}
