// Log call sites of the cache store: debug and info lines are gated by the
// "rado" module's level, so a suppressed line costs one table lookup and no
// formatting. Warnings and errors are always handed to the host's sinks.
#pragma once

#include "framework/logger.h"

#define RADO_DEBUG(...)                                                  \
  do {                                                                   \
    if (p2p::logger::canLog("rado", 0)) p2p::logger::debug(__VA_ARGS__); \
  } while (0)
#define RADO_INFO(...)                                                  \
  do {                                                                  \
    if (p2p::logger::canLog("rado", 2)) p2p::logger::info(__VA_ARGS__); \
  } while (0)
#define RADO_WARN(...) p2p::logger::warn(__VA_ARGS__)
#define RADO_ERROR(...) p2p::logger::error(__VA_ARGS__)
