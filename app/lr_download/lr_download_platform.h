#pragma once

// LrDownloadPlatform: what the App asks of the download engine, which lives
// in the native side of the program (the App never links Meshload). The one
// implementation is MethodChannelLrDownload; whichever implementation is
// built last registers itself as the current instance.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "lr_download/play_task.h"

class LrDownloadPlatform : public QObject {
  Q_OBJECT
 public:
  // The current implementation; a MethodChannelLrDownload is built on first
  // use when none registered itself.
  static LrDownloadPlatform* instance();

  // Starts the engine with its cache file path and the device's uid; true
  // when it started.
  virtual QCoro::Task<bool> initP2P(QString uid, QString path) = 0;
  // The URL the player should open for task (never waits without end).
  virtual QCoro::Task<QString> startPlayTask(PlayTask task) = 0;
  // Clears the engine's whole storage (nothing when it is not running).
  virtual QCoro::Task<> clearSize() = 0;
  // Called by the exit sequence; true at once, the engine keeps running.
  virtual bool unInitP2P() = 0;

 protected:
  explicit LrDownloadPlatform(QObject* parent = nullptr);
  ~LrDownloadPlatform() override;
};
