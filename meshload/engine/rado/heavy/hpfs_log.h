// Log call sites of the file layer: debug and info lines are gated by the
// "hpfs" module's level, so a suppressed line costs one table lookup and no
// formatting. Warnings and errors are always handed to the host's sinks.
#pragma once

#include "framework/logger.h"

#define HPFS_DEBUG(...)                                                  \
  do {                                                                   \
    if (p2p::logger::canLog("hpfs", 0)) p2p::logger::debug(__VA_ARGS__); \
  } while (0)
#define HPFS_INFO(...)                                                  \
  do {                                                                  \
    if (p2p::logger::canLog("hpfs", 2)) p2p::logger::info(__VA_ARGS__); \
  } while (0)
#define HPFS_WARN(...) p2p::logger::warn(__VA_ARGS__)
#define HPFS_ERROR(...) p2p::logger::error(__VA_ARGS__)
