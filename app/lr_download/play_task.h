#pragma once

// PlayTask: one request to the download bridge for a loopback URL of an audio
// file, sent over "lr_download" as the method "dlTask".
//
// The bridge keeps at most one play task (the song about to play) and one
// pre-play task per resource (the prefetched next song); fullId() names a
// task by both, "<resId>.0" or "<resId>.1", and is the key under which the
// bridge's "notifyUrl" event comes back.

#include <QString>
#include <QVariantMap>

enum class P2PType : int { eP2PTypePlay = 0, eP2PTypePreplay = 1 };

// "eP2PTypePlay" / "eP2PTypePreplay".
QString p2pTypeName(P2PType type);

struct PlayTask {
  QString resId;  // the audio-URL answer's p2pAudioSourceId
  QString url;    // the CDN URL (audioUrl)
  QString sUrl;   // the same file over HTTPS (audioHttpsUrl)
  qint64 br = 0;  // bit rate
  P2PType taskType = P2PType::eP2PTypePlay;
  qint64 fileDuration = 0;  // milliseconds
  bool changeList = false;  // this play started another list; false for a prefetch

  // resId + "." + the decimal value of taskType.
  QString fullId() const;
  // The "taskInfo" of "dlTask": {"resId", "url", "sUrl", "br", "taskType"
  // (as a number), "fileDuration", "changeList"}.
  QVariantMap toJson() const;
  // JSON text {"resId", "url", "sUrl", "br", "taskType" (its name),
  // "fileDuration"}. It holds the signed URLs: pass it through
  // HttpUtils::redactForLog before it reaches a log line.
  QString toString() const;
};
