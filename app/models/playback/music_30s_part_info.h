#pragma once

// The 30-second preview of a song that the account may not play in full: a
// short clip with its own URL and its place (start, end in seconds) inside the
// full song. The service hands it out with the right check (status 3) or on
// request ("service/music/audition"); a clip URL is good for about half an
// hour, so the info counts as expired 30 whole minutes after it was last
// filled or re-stamped (fetchTime).
//
// States: new (empty, expired), filled (valid), stale (expired or without
// URL), failed (errorCode set). Every right-check answer and every fill
// re-stamps fetchTime.
//
// Thread rule: App thread only. Times come from AppClock.

#include <QString>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "utils/json_reader.h"

class CallGate;
struct HttpResponse;
struct SongPayInfo;
template <typename T>
struct Limited;

class Music30sPartInfo {
 public:
  using Json = JsonReader::Json;

  // The error code after a fetch that failed in transport, by time limit or
  // with a body that is no JSON envelope.
  static inline const QString kFetchCatchError = QStringLiteral("AUDITION_FETCH_CATCH_ERROR");
  // How long a preview fetch may take.
  static constexpr qint64 kFetchLimitMs = 6000;
  // fetchTime of a new info: 1 January of the year 1 (so it is expired).
  static qint64 initialFetchTime();

  explicit Music30sPartInfo(qint64 songId);

  qint64 id = 0;     // music id the preview belongs to
  int duration = 0;  // the full song, seconds
  int start = 0;     // the clip inside the full song, seconds
  int end = 0;
  QString url;    // HTTP clip URL
  QString https;  // HTTPS clip URL
  QString format;
  int br = 0;        // bit rate of the clip
  qint64 fetchTime;  // ms since the epoch (AppClock)
  QString errorCode;

  // Fills the info from the service's object: every key present and not
  // null replaces its field, then fetchTime becomes now and errorCode is
  // cleared. A present value of the wrong type throws JsonReader::Error and
  // leaves the info unchanged.
  void fromJson(const Json& obj);
  // {"id", "duration", "start", "end", "url", "https", "format", "br"} when
  // valid, else an empty object.
  Json toJson() const;

  // A URL, start < end, and not expired.
  bool isValid() const;
  // More than 30 whole minutes since fetchTime; a fetchTime in the future
  // is not expired.
  bool expired() const;

  // Asks the service for the preview of rid unless the info is valid (or
  // the id is not positive). Concurrent fetches share one request; a later
  // fetch asks again. Never throws: errorCode tells a failure.
  QCoro::Task<> fetch(qint64 rid);

 private:
  QCoro::Task<> request();
  void takeAnswer(const Limited<std::optional<HttpResponse>>* answer, const QString& error);

  std::shared_ptr<CallGate> m_fetchFuture;  // the request in flight
};

// The preview to play for a song: creates the info with songId when there is
// none, returns it at once while valid, else after a fetch.
QCoro::Task<std::shared_ptr<Music30sPartInfo>> fetch30sInfo(std::shared_ptr<SongPayInfo> payInfo,
                                                            qint64 songId);
