// The preview record itself (reading, writing, validity), apart from its
// fetch so that the right check's reading can be tested and fuzzed without a
// network.

#include "models/playback/music_30s_part_info.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "utils/app_clock.h"

qint64 Music30sPartInfo::initialFetchTime() {
  // Computed once; midnight of 1 January of year 1 lies far before the epoch, so a new info is
  // always expired.
  static const qint64 yearOne = QDateTime(QDate(1, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
  return yearOne;
}

Music30sPartInfo::Music30sPartInfo(qint64 songId) : id(songId), fetchTime(initialFetchTime()) {}

void Music30sPartInfo::fromJson(const Json& obj) {
  using JsonReader::opt;
  JsonReader::requireObject(obj, "audition");
  // Everything is read before anything is changed.
  const auto newId = opt<qint64>(obj, "id");
  const auto newDuration = opt<int>(obj, "duration");
  const auto newStart = opt<int>(obj, "start");
  const auto newEnd = opt<int>(obj, "end");
  const auto newBr = opt<int>(obj, "br");
  const auto newUrl = opt<QString>(obj, "url");
  const auto newHttps = opt<QString>(obj, "https");
  const auto newFormat = opt<QString>(obj, "format");

  // fetchTime is re-stamped even when the object has none of the keys, so an empty object renews
  // an existing clip's 30-minute window.
  fetchTime = AppClock::nowMs();
  id = newId.value_or(id);
  duration = newDuration.value_or(duration);
  start = newStart.value_or(start);
  end = newEnd.value_or(end);
  br = newBr.value_or(br);
  url = newUrl.value_or(url);
  https = newHttps.value_or(https);
  format = newFormat.value_or(format);
  errorCode.clear();
}

Music30sPartInfo::Json Music30sPartInfo::toJson() const {
  Json json = Json::object();
  // An invalid info serialises as an empty object, so a stale or URL-less clip is never passed on.
  if (!isValid()) return json;
  json["id"] = id;
  json["duration"] = duration;
  json["start"] = start;
  json["end"] = end;
  json["url"] = url.toStdString();
  json["https"] = https.toStdString();
  json["format"] = format.toStdString();
  json["br"] = br;
  return json;
}

bool Music30sPartInfo::isValid() const {
  return !url.isEmpty() && start < end && !expired();
}

bool Music30sPartInfo::expired() const {
  // Integer division truncates: 30 min 59 s gives 30 and is not expired, 31 min gives 31 and is; a
  // fetchTime in the future gives zero or less.
  const qint64 wholeMinutes = (AppClock::nowMs() - fetchTime) / 60000;
  return wholeMinutes > 30;
}
