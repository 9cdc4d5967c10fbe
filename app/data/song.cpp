/*
 * Defines the song model's JSON reading and writing, its error-name table and its display helpers.
 * Form A input goes through fromJson or fromParseJson, which run applyFormA on a copy and commit
 * it only after every key has been read. toJson gives the stored form, which asSimpleString and
 * asDbSaveData turn into history rows. setError maps error text to SONG_ERR using kErrNames, and
 * that table has to keep the enum's order. The tick0/tick1 pair adds the played milliseconds to
 * playTimeMs.
 */
#include "data/song.h"

#include <QDateTime>

#include "data/lyric_data.h"
#include "utils/app_clock.h"

using namespace JsonReader;

namespace {

// Indexed by the SONG_ERR value, so entry i is the name of SONG_ERR(i); songErrName and setError
// both depend on this parallel order.
const char* const kErrNames[] = {
    "NO_ERR",
    "UNDEFINE",
    "NO_FILE",
    "MV_FAIL",
    "PLAY_TIME_TOO_SHORT",
    "AUDITION_FETCH_FAILED",
    "NO_LISTEN_FRAGMENT_NOT_ALBUM",
    "NO_NETWORK",
    "NO_SPACE",
    "OVERSEAS_NOCOPYRIGHT",
    "MV_INFO_ERROR",
    "unknown",
    "Failed",
};
constexpr int kErrCount = int(sizeof(kErrNames) / sizeof(kErrNames[0]));

// Reads each element of a JSON array as an object of T. A fault names its element, for example
// "artists[2]", through withContext.
template <typename T>
QList<T> readObjectList(const Json& arr, const char* key) {
  requireArray(arr, key);
  QList<T> out;
  out.reserve(qsizetype(arr.size()));
  for (std::size_t i = 0; i < arr.size(); ++i)
    out.append(withContext(std::string(key) + "[" + std::to_string(i) + "]", [&] {
      requireObject(arr[i]);
      return T::fromJson(arr[i]);
    }));
  return out;
}

}  // namespace

QString songErrName(SONG_ERR e) {
  const int i = int(e);
  // A value outside the table, such as SONG_ERR(20), is given back as its number ("20") and not as
  // a name.
  return i >= 0 && i < kErrCount ? QString::fromLatin1(kErrNames[i]) : QString::number(i);
}

QString songErrText(SONG_ERR e) {
  return QStringLiteral("SONG_ERR.") + songErrName(e);
}

QString breakWordText(const QString& text) {
  QString out;
  out.reserve(text.size() * 2);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    out.append(c);
    // A surrogate pair is copied as one unit so that U+200B never splits it. "ab\n" becomes "a",
    // U+200B, "b", U+200B, "\n".
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      out.append(text.at(++i));
    }
    if (c != QLatin1Char('\n')) out.append(QChar(0x200B));
  }
  return out;
}

// ---------------------------------------------------------------- Audios

Audios Audios::fromJson(const Json& obj) {
  Audios a;
  a.bitrate = opt<QString>(obj, "bitrate");
  a.format = opt<QString>(obj, "format");
  a.level = opt<QString>(obj, "level");
  a.size = opt<QString>(obj, "size");
  return a;
}

Json Audios::toJson() const {
  Json j = Json::object();
  j["bitrate"] = JsonReader::toJson(bitrate);
  j["format"] = JsonReader::toJson(format);
  j["level"] = JsonReader::toJson(level);
  j["size"] = JsonReader::toJson(size);
  return j;
}

// ---------------------------------------------------------------- reading

SongPtr Song::fromJson(const Json& obj, std::optional<QString> lSrc, std::optional<QString> pSrc) {
  auto song = std::make_shared<Song>();
  song->fromParseJson(obj, lSrc, pSrc);
  return song;
}

void Song::fromParseJson(const Json& obj, std::optional<QString> lSrc,
                         std::optional<QString> pSrc) {
  // Read into a copy so that a failure leaves a live song (already shown in
  // lists) exactly as it was.
  Song next = *this;
  next.applyFormA(obj, lSrc, pSrc);
  *this = std::move(next);
}

void Song::applyFormA(const Json& obj, const std::optional<QString>& lSrcArg,
                      const std::optional<QString>& pSrcArg) {
  requireObject(obj);
  // get throws when a required key is missing or has the wrong type. Because applyFormA writes to
  // a copy, the throw reaches the caller before anything is committed.
  id = get<qint64>(obj, "id");
  name = get<QString>(obj, "name");
  albumId = get<qint64>(obj, "albumId");
  album = get<QString>(obj, "album");
  albumPic = get<QString>(obj, "albumPic");
  albumPic120 = get<QString>(obj, "albumPic120");
  artist = get<QString>(obj, "artist");
  artistId = get<qint64>(obj, "artistId");
  artistPic = get<QString>(obj, "artistPic");
  // An absent "artists" or "audios" array keeps the previous shared list. These keys never clear
  // the list.
  if (const Json* arr = optArray(obj, "artists"))
    artists = std::make_shared<QList<Artists>>(readObjectList<Artists>(*arr, "artists"));
  duration = get<int>(obj, "duration");
  releaseDate = get<QString>(obj, "releaseDate");
  isMv = get<int>(obj, "isMv");
  vid = get<qint64>(obj, "vid");
  if (const Json* arr = optArray(obj, "audios"))
    audios = std::make_shared<QList<Audios>>(readObjectList<Audios>(*arr, "audios"));
  if (const Json* o = optObject(obj, "payInfo"))
    payInfo = std::make_shared<SongPayInfo>(
        withContext("payInfo", [&] { return SongPayInfo::fromJson(*o); }));
  mvduration = get<int>(obj, "mvduration");
  online = get<int>(obj, "online");
  vidIsshow = get<int>(obj, "vidIsshow");
  isShowType = get<int>(obj, "isShowType");
  // mediaBasicInfo is the only optional object that is reset when its key is missing, so a re-read
  // song loses media info that the service no longer sends.
  if (const Json* o = optObject(obj, "mediaBasicInfo"))
    mediaBasicInfo = std::make_shared<MediaBasicInfo>(
        withContext("mediaBasicInfo", [&] { return MediaBasicInfo::fromJson(*o); }));
  else
    mediaBasicInfo.reset();
  videoType = get<int>(obj, "videoType");
  videoFmtCodes = get<QString>(obj, "videoFmtCodes");
  musicRid = get<QString>(obj, "musicRid");
  songName = get<QString>(obj, "songName");
  isOriginal = get<int>(obj, "isOriginal");
  isNew = get<int>(obj, "isNew");
  lirraPayAlbum = get<int>(obj, "lirraPayAlbum");
  lirraPayAlbumOffline = get<int>(obj, "lirraPayAlbumOffline");
  // The getOr fields fall back to their current values, so a key that is absent leaves the earlier
  // value in place.
  isPay = getOr<int>(obj, "isPay", isPay);
  preOnline = getOr<bool>(obj, "preOnline", preOnline);
  if (const Json* o = optObject(obj, "mvInfo"))
    mvInfo = withContext("mvInfo", [&] { return MvInfo::fromJson(*o); });
  intro = getOr<QString>(obj, "intro", intro);
  // An empty or missing "src" keeps the earlier source.
  if (auto s = opt<QString>(obj, "src"); s && !s->isEmpty()) src = *s;
  fsig = getOr<QString>(obj, "fsig", fsig);
  favorite = getOr<int>(obj, "favorite", favorite);
  // The source arguments overwrite only when they are given. A nullopt keeps the song's existing
  // lSrc and pSrc.
  if (lSrcArg) lSrc = *lSrcArg;
  if (pSrcArg) pSrc = *pSrcArg;
}

SongPtr Song::fromSearchSongJson(const Json& obj, const QString& tid, const QString& pSrc) {
  // The entry must still pass the full form A read. After that the name and id are taken from the
  // search keys.
  auto song = Song::fromJson(obj, std::nullopt, pSrc);
  if (auto s = opt<QString>(obj, "songName")) song->name = *s;
  QString rid = getOr<QString>(obj, "musicRid", {});
  // "MUSIC_12345" gives id 12345. A rid that is missing or not numeric gives id 0, which isSame
  // never matches.
  if (rid.startsWith(QLatin1String("MUSIC_"))) rid = rid.mid(6);
  bool ok = false;
  const qint64 parsed = rid.toLongLong(&ok, 10);
  song->id = ok ? parsed : 0;
  song->lyric = getOr<QString>(obj, "lyric", {});
  song->tid = tid;
  return song;
}

// ---------------------------------------------------------------- writing

Json Song::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = JsonReader::toJson(name);
  j["albumId"] = albumId;
  j["album"] = JsonReader::toJson(album);
  j["albumPic"] = JsonReader::toJson(albumPic);
  j["albumPic120"] = JsonReader::toJson(albumPic120);
  j["artist"] = JsonReader::toJson(artist);
  j["artistId"] = artistId;
  j["artistPic"] = JsonReader::toJson(artistPic);
  j["artists"] = artistsListToJson(*artists);
  j["duration"] = duration;
  j["releaseDate"] = JsonReader::toJson(releaseDate);
  j["isMv"] = isMv;
  j["vid"] = vid;
  Json au = Json::array();
  for (const auto& a : *audios) au.push_back(a.toJson());
  j["audios"] = std::move(au);
  // artists, audios and payInfo are dereferenced without a check. A reader that always fills them
  // keeps them non-null.
  j["payInfo"] = payInfo->toJson();
  j["mvduration"] = mvduration;
  j["online"] = online;
  j["vidIsshow"] = vidIsshow;
  j["isShowType"] = isShowType;
  // Without mediaBasicInfo the key is left out. It is not written as null.
  if (mediaBasicInfo) j["mediaBasicInfo"] = mediaBasicInfo->toJson();
  j["videoType"] = videoType;
  j["videoFmtCodes"] = JsonReader::toJson(videoFmtCodes);
  j["musicRid"] = JsonReader::toJson(musicRid);
  j["songName"] = JsonReader::toJson(songName);
  j["isOriginal"] = isOriginal;
  j["isNew"] = isNew;
  j["lirraPayAlbum"] = lirraPayAlbum;
  j["lirraPayAlbumOffline"] = lirraPayAlbumOffline;
  j["isPay"] = isPay;
  j["preOnline"] = preOnline;
  j["intro"] = JsonReader::toJson(intro);
  j["mvInfo"] = mvInfo.toJson();
  j["psrc"] = JsonReader::toJson(pSrc);
  j["lsrc"] = JsonReader::toJson(lSrc);
  return j;
}

QString Song::asSimpleString() const {
  return dumpQString(toJson());
}

SongDbRow Song::asDbSaveData() const {
  SongDbRow row;
  row.id = id;
  row.json = asSimpleString();
  // Milliseconds are the clock's resolution, so the microsecond digits,
  // written only when not zero, never appear.
  row.time = QDateTime::fromMSecsSinceEpoch(AppClock::nowMs())
                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  return row;
}

// ---------------------------------------------------------------- helpers

void Song::copy(const Song& o) {
  id = o.id;
  name = o.name;
  albumId = o.albumId;
  album = o.album;
  albumPic = o.albumPic;
  albumPic120 = o.albumPic120;
  artist = o.artist;
  artistId = o.artistId;
  artistPic = o.artistPic;
  artists = o.artists;
  duration = o.duration;
  releaseDate = o.releaseDate;
  audios = o.audios;
  intro = o.intro;
  isShowType = o.isShowType;
  isMv = o.isMv;
  vidIsshow = o.vidIsshow;
  videoFmtCodes = o.videoFmtCodes;
  payInfo = o.payInfo;
  mediaBasicInfo = o.mediaBasicInfo;
  favorite = o.favorite;
  online = o.online;
}

bool Song::isSame(const Song& other) const {
  // Songs with no positive id are never the same, not even as each other.
  return id > 0 && id == other.id;
}

QString Song::durationFormat() const {
  // Negative durations count as 0. 205 s gives "03:25", and 3600 s gives "01:00:00".
  const qint64 d = duration < 0 ? 0 : duration;
  const qint64 h = d / 3600, m = (d % 3600) / 60, s = d % 60;
  auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  if (h == 0) return two(m) + QLatin1Char(':') + two(s);
  return two(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(s);
}

QString Song::nameFix() const {
  // Computed on the first call and then served from the mutable cache.
  if (!m_nameFix) m_nameFix = breakWordText(name);
  return *m_nameFix;
}

QString Song::artistFix() const {
  if (!m_artistFix) m_artistFix = breakWordText(artist);
  return *m_artistFix;
}

bool Song::isShowVipIcon() const {
  return payInfo->bIsSong3() && !payInfo->bIsLirraAlbum();
}

bool Song::isLirraAlbumSong() const {
  return payInfo->bIsLirraAlbum();
}

bool Song::isPay3() const {
  return payInfo->bIsSong3();
}

void Song::setError(const QString& text) {
  m_error = text;
  if (text.isEmpty()) {
    m_errorType = SONG_ERR::NO_ERR;
    return;
  }
  // Any text that starts with "MV_FAIL", such as "MV_FAIL: timeout", maps to MV_FAIL. Other text
  // has to match a name exactly.
  const QString key = text.startsWith(QLatin1String("MV_FAIL")) ? QStringLiteral("MV_FAIL") : text;
  m_errorType = SONG_ERR::UNDEFINE;
  // The search starts at NO_FILE, so the texts "NO_ERR" and "UNDEFINE", like any text that has no
  // match, end up as UNDEFINE.
  for (int i = int(SONG_ERR::NO_FILE); i < kErrCount; ++i) {
    if (key == QLatin1String(kErrNames[i])) {
      m_errorType = SONG_ERR(i);
      return;
    }
  }
}

qint64 Song::parseTime(const QString& text) {
  // Hands over the QString's UTF-16 buffer as a view, with its length in code units, without
  // building a new string.
  return lyric_data::parseTime(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

void Song::tick0() {
  // A second tick0 while an interval is open keeps the first start time.
  if (!playTickStart) playTickStart = AppClock::nowMs();
}

void Song::tick1() {
  // A start at 1000 ms and a tick1 at 4500 ms add 3500 ms. If no interval is open, nothing is
  // added.
  if (playTickStart) playTimeMs += AppClock::nowMs() - *playTickStart;
  playTickStart.reset();
}
