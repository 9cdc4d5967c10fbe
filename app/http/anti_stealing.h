#pragma once

// AntiStealing: the signed audio URL of a song at a quality
// ("play/music/v2/audioUrl"), with a 30-minute cache of successful answers.
//
// The cache key is the user id, the song id and the bit rate: one account's
// signed URLs are never handed to another account. Failed answers are never
// cached. A call waits at most 6 s for the service (AppClock time); after that
// it answers nothing while the request runs on unobserved.
//
// Local log lines (tag "play_plugin", sub-tag "antiStealing") carry the URL
// only shortened by simplifyUrl (no query, so no signature).
//
// Thread rule: App thread only.

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

class Song;
struct HttpResponse;

// The answer of "play/music/v2/audioUrl" (read straight from the JSON, not
// through BaseResult).
struct AntiStealingResult {
  using Json = nlohmann::ordered_json;

  qint64 code = 0;
  QString msg;
  QString bitrate = QStringLiteral("0");
  QString format = QStringLiteral("mp3");
  QString audioUrl;
  QString audioHttpsUrl;
  QString p2pAudioSourceId;
  QString ekey;

  // An address came back; code plays no part.
  bool isSuccess() const { return !audioUrl.isEmpty() || !audioHttpsUrl.isEmpty(); }
  // Throws JsonReader::Error for a value of the wrong type.
  static AntiStealingResult fromJson(const Json& obj);
  // The answer of a request: read from a status-200 body that is a JSON
  // object, else nothing (a body that does not read is nothing too). Never
  // throws.
  static std::optional<AntiStealingResult> fromResponse(const HttpResponse& response);
  // "code", "bitrate", "format", "audioUrl", "audioHttpsUrl", "p2pAudioSourceId", "ekey".
  Json toJson() const;
};

class AntiStealing {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr qint64 kLifetimeMs = 1800000;  // 30 minutes
  static constexpr qint64 kWaitMs = 6000;

  // playInfo: {format, bit rate}, e.g. {"mp3", "320"}; extra: further query
  // entries ({"freeSign": ...}); prefetch: the next song is prepared.
  static QCoro::Task<std::optional<AntiStealingResult>> request(const Song& song,
                                                                QStringList playInfo, Json extra,
                                                                bool prefetch);
  static QCoro::Task<std::optional<AntiStealingResult>> request(qint64 songId, QString songName,
                                                                QStringList playInfo, Json extra,
                                                                bool prefetch);
  // The signed request alone (no cache), within the 6-second wait.
  static QCoro::Task<std::optional<AntiStealingResult>> sendHTTPRequest(qint64 songId,
                                                                        QStringList playInfo,
                                                                        Json extra);
  // A shortened address for log lines: scheme and host, "...", then the
  // "musicId=" entry or the last path segment; never the rest of the query.
  static QString simplifyUrl(const QString& url);

  // Tests.
  static int cacheSize();
  static void clearCache();

 private:
  struct CacheItem {
    qint64 time = 0;
    AntiStealingResult result;
  };
  static QHash<QString, CacheItem>& cacheItems();
  static void removeExpired(qint64 now);
};
