#pragma once

// ASYNC_FILE_DATA: the request record of one file operation. The download
// file creates it, it travels with its command to the disk thread (or the
// MD5 thread) and comes back with the result on the owner's engine thread,
// where the completion function frees it.
//
// While the command is queued or running, the disk thread writes m_errCode,
// m_errInfo and m_readBuf and reads the rest; the post of the result back to
// the owner is the hand-over. The owner may set m_canceled at any moment,
// which is why it is atomic; the command reads it once when it starts.

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/Buffer.h"
#include "framework/function.h"

namespace p2p::rado::heavy {

// m_errCode values.
inline constexpr uint32_t FS_OP_SUCCESS = 0;
inline constexpr uint32_t FS_OP_FAILED = 1;
inline constexpr uint32_t FS_OP_CANCELED = 2;

struct ASYNC_FILE_DATA {
  // (result, download file, this record); runs on the owner's engine thread.
  using Callback = p2p::function<void(int, void*, const void*)>;

  std::string m_errInfo;
  std::string m_filePath;
  int64_t m_pos = 0;
  int64_t m_offset = 0;
  uint32_t m_errCode = 0;
  p2p::Buffer m_writeBuf;
  p2p::Buffer m_readBuf;
  Callback m_callback;
  void* m_object = nullptr;
  void* m_userData = nullptr;
  std::atomic<bool> m_canceled{false};
  bool m_flush = false;
};

}  // namespace p2p::rado::heavy
