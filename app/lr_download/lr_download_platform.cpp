#include "lr_download/lr_download_platform.h"

#include "lr_download/method_channel_lr_download.h"

namespace {
LrDownloadPlatform* gPlatform = nullptr;
}  // namespace

LrDownloadPlatform* LrDownloadPlatform::instance() {
  if (!gPlatform) MethodChannelLrDownload::instance();
  return gPlatform;
}

LrDownloadPlatform::LrDownloadPlatform(QObject* parent) : QObject(parent) {
  gPlatform = this;
}

LrDownloadPlatform::~LrDownloadPlatform() {
  if (gPlatform == this) gPlatform = nullptr;
}
