// Log call sites of the HTTP stack: debug and info lines are gated by the
// "http" module's level, so a suppressed line costs one table lookup and no
// formatting. Warnings and errors are always handed to the host's sinks: a
// failure is logged whatever the module table says.
#pragma once

#include "framework/logger.h"

#define HTTP_DEBUG(...)                                                  \
  do {                                                                   \
    if (p2p::logger::canLog("http", 0)) p2p::logger::debug(__VA_ARGS__); \
  } while (0)
#define HTTP_INFO(...)                                                  \
  do {                                                                  \
    if (p2p::logger::canLog("http", 2)) p2p::logger::info(__VA_ARGS__); \
  } while (0)
#define HTTP_WARN(...) p2p::logger::warn(__VA_ARGS__)
#define HTTP_ERROR(...) p2p::logger::error(__VA_ARGS__)
