#include "lr_download/lr_download_platform.h"

#include "lr_download/method_channel_lr_download.h"

namespace {
LrDownloadPlatform* gCurrent = nullptr;
}  // namespace

LrDownloadPlatform* LrDownloadPlatform::instance() {
  if (!gCurrent) MethodChannelLrDownload::instance();
  return gCurrent;
}

LrDownloadPlatform::LrDownloadPlatform(QObject* parent) : QObject(parent) {
  gCurrent = this;
}

LrDownloadPlatform::~LrDownloadPlatform() {
  if (gCurrent == this) gCurrent = nullptr;
}
