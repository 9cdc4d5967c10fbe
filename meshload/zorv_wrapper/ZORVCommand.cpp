/*
 * Tells the four posted command ids (player position, task info, user data, pushed event) from the
 * sent ones, where any other id counts as sent, and runs a command's handler, keeping its answer
 * through setErrnoCode.
 */
#include "zorv_wrapper/ZORVCommand.h"

namespace p2p {

bool isSentCommand(int32_t id) {
  switch (id) {
    case kCmdUpdatePlayMsg:
    case kCmdUpdateTaskInfo:
    case kCmdSetUserData:
    case kCmdPushEvent:
      return false;
    default:
      return true;
  }
}

void ZORVCommand::Execute() {
  if (handler_) setErrnoCode(handler_(id_, record_));
}

void ZORVCallbackCommand::Execute() {
  if (handler_) setErrnoCode(handler_(id_, record_));
}

}  // namespace p2p
