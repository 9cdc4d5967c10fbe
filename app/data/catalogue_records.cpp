/*
 * Converts catalogue records between JSON and structs. Reading uses JsonReader's getOr and opt, so
 * an absent key keeps the field's default. Some fields are normalized as they are read: album
 * price and info, and artist counts and description. Artist lists go through readArtistsList(),
 * which tags each fault with the element's index. toJson writes a fixed subset of each record's
 * fields, so some read-only fields do not survive a write and read back.
 */
#include "data/catalogue_records.h"

#include <cmath>

using namespace JsonReader;

namespace {

// A number or none, as received.
Json optNumber(const Json& obj, std::string_view key) {
  // An absent key gives a null Json. A present key is read with getNumber and passed on as a Json.
  if (!has(obj, key)) return nullptr;
  return getNumber(obj, key);
}

}  // namespace

QString shortCountText(qint64 count, const QString& suffix) {
  // Example: 257300 with "w" gives 25.73, printed as "25.7w". 10000 and negative counts print
  // plainly.
  if (count > 10000) return QString::number(double(count) / 10000.0, 'f', 1) + suffix;
  return QString::number(count);
}

// ---------------------------------------------------------------- Author

Author Author::fromJson(const Json& obj) {
  Author a;
  a.id = getOr<qint64>(obj, "id", 0);
  a.name = getOr<QString>(obj, "name", {});
  a.icon = getOr<QString>(obj, "icon", {});
  a.headOuterImg = getOr<QString>(obj, "headOuterImg", {});
  return a;
}

Json Author::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = JsonReader::toJson(name);
  j["icon"] = JsonReader::toJson(icon);
  j["headOuterImg"] = JsonReader::toJson(headOuterImg);
  return j;
}

// ---------------------------------------------------------------- Artists

Artists Artists::fromJson(const Json& obj) {
  Artists a;
  a.id = opt<qint64>(obj, "id");
  a.name = opt<QString>(obj, "name");
  a.pic = opt<QString>(obj, "pic");
  return a;
}

Json Artists::toJson() const {
  Json j = Json::object();
  // A none id is written as null, not left out.
  j["id"] = id ? Json(*id) : Json(nullptr);
  j["name"] = JsonReader::toJson(name);
  j["pic"] = JsonReader::toJson(pic);
  return j;
}

QList<Artists> readArtistsList(const Json& array, std::string_view what) {
  requireArray(array, what);
  QList<Artists> out;
  out.reserve(qsizetype(array.size()));
  for (std::size_t i = 0; i < array.size(); ++i) {
    // Each element is read under a path such as "artists[2]". Unlike forEachRecord, one bad
    // element fails the whole list.
    out.append(withContext(std::string(what) + "[" + std::to_string(i) + "]",
                           [&] { return Artists::fromJson(array[i]); }));
  }
  return out;
}

Json artistsListToJson(const QList<Artists>& list) {
  Json arr = Json::array();
  for (const auto& a : list) arr.push_back(a.toJson());
  return arr;
}

// ---------------------------------------------------------------- AlbumInfo

AlbumInfo AlbumInfo::fromJson(const Json& obj) {
  AlbumInfo a;
  a.albumId = getOr<qint64>(obj, "albumId", 0);
  a.name = getOr<QString>(obj, "name", {});
  a.pic = getOr<QString>(obj, "pic", {});
  a.artist = getOr<QString>(obj, "artist", {});
  a.artistId = getOr<qint64>(obj, "artistId", 0);
  a.artistPic = getOr<QString>(obj, "artistPic", {});
  // An absent "artists" key leaves the list empty.
  if (const Json* arr = optArray(obj, "artists")) a.artists = readArtistsList(*arr);
  a.showtime = getOr<QString>(obj, "showtime", {});
  a.info = getOr<QString>(obj, "info", {}).trimmed();
  a.collectedCnt = getOr<int>(obj, "collectedCnt", 0);
  a.isLrAlbum = getOr<int>(obj, "isLrAlbum", 0);
  // "price" comes as a number or as a numeric text; its text form is parsed,
  // and what does not parse keeps 0.0.
  auto it = obj.find("price");
  if (it != obj.end()) {
    QString text = it->is_string() ? QString::fromStdString(it->get<std::string>())
                                   : QString::fromStdString(it->dump());
    bool ok = false;
    double v = text.trimmed().toDouble(&ok);
    // Only a parse that succeeds and gives a finite value replaces the default 0.0.
    if (ok && std::isfinite(v)) a.price = v;
  }
  a.saleCount = getOr<int>(obj, "saleCount", 0);
  a.isPay = getOr<int>(obj, "isPay", 0);
  return a;
}

// artistPic is not written, so a record read back from this JSON has an empty artistPic.
Json AlbumInfo::toJson() const {
  Json j = Json::object();
  j["albumId"] = albumId;
  j["name"] = JsonReader::toJson(name);
  j["pic"] = JsonReader::toJson(pic);
  j["artist"] = JsonReader::toJson(artist);
  j["artistId"] = artistId;
  j["artists"] = artistsListToJson(artists);
  j["showtime"] = JsonReader::toJson(showtime);
  j["info"] = JsonReader::toJson(info);
  j["collectedCnt"] = collectedCnt;
  j["isLrAlbum"] = isLrAlbum;
  j["price"] = double(price);  // always a real: 12.0, not 12
  j["saleCount"] = saleCount;
  j["isPay"] = isPay;
  return j;
}

// ---------------------------------------------------------------- ArtistInfo

QString ArtistInfo::cleanDesc(const QString& desc) {
  QString s = desc.trimmed();
  // Example: "a\n\nb" becomes "a\r\nb", while a single "\n" is left as it is.
  s.replace(QStringLiteral("\n\n"), QStringLiteral("\r\n"));
  // Each U+25AA character becomes a middle dot with a space on each side.
  s.replace(QChar(0x25AA), QStringLiteral(" \u00B7 "));
  return s;
}

ArtistInfo ArtistInfo::fromJson(const Json& obj) {
  ArtistInfo a;
  a.id = getOr<qint64>(obj, "id", 0);
  a.name = getOr<QString>(obj, "name", {});
  a.aliasName = getOr<QString>(obj, "aliasName", {});
  a.pic = getOr<QString>(obj, "pic", {});
  a.fansCnt = getOr<int>(obj, "fansCnt", 0);
  a.musicCnt = getOr<int>(obj, "musicCnt", 0);
  a.desc = cleanDesc(getOr<QString>(obj, "desc", {}));
  // Both calls run after the counts are read, so fansCntText always matches the clamped fansCnt.
  a.formatFansCnt();
  a.formatMusicCnt();
  return a;
}

Json ArtistInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = JsonReader::toJson(name);
  j["aliasName"] = JsonReader::toJson(aliasName);
  j["pic"] = JsonReader::toJson(pic);
  // musicCnt, fansCntText, tid and followed are not written. fromJson rebuilds fansCntText from
  // fansCnt.
  j["fansCnt"] = fansCnt;
  j["desc"] = JsonReader::toJson(desc);
  return j;
}

void ArtistInfo::formatFansCnt() {
  // A negative count becomes 0, whose text is "0".
  if (fansCnt < 0) fansCnt = 0;
  fansCntText = shortCountText(fansCnt, QStringLiteral("w"));
}

void ArtistInfo::formatMusicCnt() {
  // Only clamps. There is no text form for this count.
  if (musicCnt < 0) musicCnt = 0;
}

// ---------------------------------------------------------------- MvInfo

void MvInfo::readJson(const Json& obj) {
  // Each getOr passes the current value as its default, so a second answer that has no "highUrl"
  // keeps the first answer's URL.
  requireObject(obj);
  coverUrl = getOr<QString>(obj, "coverUrl", coverUrl);
  mid = getOr<qint64>(obj, "mid", mid);
  highUrl = getOr<QString>(obj, "highUrl", highUrl);
  lowUrl = getOr<QString>(obj, "lowUrl", lowUrl);
  shortLowUrl = getOr<QString>(obj, "shortLowUrl", shortLowUrl);
  mvDuration = getOr<int>(obj, "mvDuration", mvDuration);
  highP2pid = getOr<QString>(obj, "highP2pid", highP2pid);
  lowP2pid = getOr<QString>(obj, "lowP2pid", lowP2pid);
  highBitrate = getOr<int>(obj, "highBitrate", highBitrate);
  lowBitrate = getOr<int>(obj, "lowBitrate", lowBitrate);
  playLimitTime = getOr<qint64>(obj, "playLimitTime", playLimitTime);
  playCopyrightTips = getOr<QString>(obj, "playCopyrightTips", playCopyrightTips);
  bgPlayLimitTime = getOr<qint64>(obj, "bgPlayLimitTime", bgPlayLimitTime);
}

MvInfo MvInfo::fromJson(const Json& obj) {
  MvInfo m;
  m.readJson(obj);
  return m;
}

Json MvInfo::toJson() const {
  Json j = Json::object();
  j["coverUrl"] = JsonReader::toJson(coverUrl);
  j["playLimitTime"] = playLimitTime;
  // Empty tips are left out, and reading the record back gives empty tips anyway.
  if (!playCopyrightTips.isEmpty()) j["playCopyrightTips"] = JsonReader::toJson(playCopyrightTips);
  j["bgPlayLimitTime"] = bgPlayLimitTime;
  return j;
}

// ---------------------------------------------------------------- MediaBasicInfo

MediaBasicInfo MediaBasicInfo::fromJson(const Json& obj) {
  // Unlike most records here, a non-object input throws at once.
  requireObject(obj);
  MediaBasicInfo m;
  m.gain = optNumber(obj, "gain");
  m.peak = optNumber(obj, "peak");
  m.lra = optNumber(obj, "lra");
  return m;
}

Json MediaBasicInfo::toJson() const {
  Json j = Json::object();
  // Values that are none are written as null.
  j["gain"] = gain;
  j["peak"] = peak;
  j["lra"] = lra;
  return j;
}
