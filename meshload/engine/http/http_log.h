// Log call sites of the HTTP stack: gated by the "http" module's level, so a
// suppressed line costs one table lookup and no formatting.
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
#define HTTP_WARN(...)                                                  \
  do {                                                                  \
    if (p2p::logger::canLog("http", 0)) p2p::logger::warn(__VA_ARGS__); \
  } while (0)
#define HTTP_ERROR(...)                                                  \
  do {                                                                   \
    if (p2p::logger::canLog("http", 0)) p2p::logger::error(__VA_ARGS__); \
  } while (0)
