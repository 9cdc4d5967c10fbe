/*
 * Implements the song list's JSON reading and writing, the position arithmetic used in playback
 * and the editing and fetching of its shared song sequence. fromJson sends service album entries
 * to parseJsonFromAlbumToSongList, and both paths finish in parseTime, which turns the time texts
 * into local dates. getCurrentSong and the FromPlaying helpers read positions from playPos, and
 * recommend streams count from the current song. fetchSongInfo walks a range one song at a time
 * and stops if the list's sequence object is replaced during an await. The default fetcher is a
 * single static that the playback code installs.
 */
#include "data/song_list.h"

#include <QDebug>

#include "data/song_list_info.h"

using namespace JsonReader;

namespace {

// A function-local static that stays empty until setDefaultSongFetcher runs. Until then,
// fetchSongInfo with no fetcher skips every song.
SongList::SongFetcher& defaultFetcher() {
  static SongList::SongFetcher f;
  return f;
}

// "2023-05-07 10:00:00", "2023-05-07T10:00:00.000Z", "2023-05-07".
std::optional<QDateTime> parseIsoTime(const QString& text) {
  QString t = text.trimmed();
  const qsizetype space = t.indexOf(QLatin1Char(' '));
  // "2023-05-07 10:00:00" has its space at index 10 and becomes "2023-05-07T10:00:00" for the ISO
  // parser. "2023-05-07" has no space and is parsed as it is.
  if (space == 10) t[space] = QLatin1Char('T');
  QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
  if (!dt.isValid()) return std::nullopt;
  return dt.toLocalTime();
}

}  // namespace

SongList::SongList(qint64 id, QString name, bool isRecommendStream)
    : id(id), name(std::move(name)), isRecommendStream(isRecommendStream) {}

QDateTime SongList::kNoDate() {
  return QDateTime(QDate(1, 1, 1), QTime(0, 0));
}

SongList SongList::fromAlbumInfo(const AlbumInfo& a) {
  // Only createTime is set. createDate stays kNoDate because parseTime is not called here.
  SongList l(a.albumId, a.name);
  l.sourceType = 6;
  l.type = SongListType::album;
  l.coverImgUrl = a.pic;
  l.description = a.info;
  l.creatorIcon = a.artistPic;
  l.creatorId = a.artistId;
  l.creatorName = a.artist;
  l.createTime = a.showtime;
  return l;
}

SongList SongList::fromSongListInfo(const SongListInfo& i) {
  SongList l(i.id, i.name);
  l.sourceType = i.sourceType;
  l.coverImgUrl = i.pic;
  l.creatorId = i.creatorId;
  l.creatorName = i.creatorName;
  return l;
}

int SongList::musicCount() const {
  // A stored count of 0 with 12 songs loaded gives 12.
  return storedMusicCount >= 1 ? storedMusicCount : int(songs->size());
}

// ---------------------------------------------------------------- reading

void SongList::fromJson(const Json& obj, const QString& lSrcArg) {
  requireObject(obj);
  // The service's album entries carry "sourceType" 6 together with
  // "albumId" (and an "artists" list). An album list that toJson wrote has
  // "sourceType" 6 but neither key: it is read in the own form below, so
  // that the history and the restored play list get the same list back.
  auto st = obj.find("sourceType");
  if (st != obj.end() && st->is_number_integer() && *st == 6 && obj.contains("albumId")) {
    parseJsonFromAlbumToSongList(obj);
    return;
  }
  id = getOr<qint64>(obj, "id", id);
  name = getOr<QString>(obj, "name", name);
  coverImgUrl = getOr<QString>(obj, "pic", coverImgUrl);
  {
    auto it = obj.find("isPrivate");
    // Absent, null or numeric zero means public. Any other value marks the list private.
    isPrivate = !(it == obj.end() || it->is_null() || (it->is_number() && it->get<double>() == 0));
  }
  storedMusicCount = getOr<int>(obj, "musicCount", storedMusicCount);
  // Unlike the other keys, a missing sourceType resets to 5 and does not keep the current value.
  sourceType = getOr<int>(obj, "sourceType", 5);
  description = getOr<QString>(obj, "description", description);
  initialSongId = getOr<qint64>(obj, "initialSongId", initialSongId);
  isRecommendStream = getOr<bool>(obj, "isRecommendStream", isRecommendStream);
  // Always overwritten, even by an empty argument.
  lSrc = lSrcArg;
  if (auto t = opt<int>(obj, "type")) {
    // A type outside the enum throws after the earlier fields have already been assigned.
    if (*t < 0 || *t >= kSongListTypeCount)
      throw Error("type", "SongListType index out of range: " + std::to_string(*t));
    type = SongListType(*t);
  } else if (sourceType == 6) {
    type = SongListType::album;  // an album list stored without its type
  }
  subType = getOr<int>(obj, "subType", subType);
  creatorIcon = getOr<QString>(obj, "creatorIcon", creatorIcon);
  creatorId = getOr<qint64>(obj, "creatorId", creatorId);
  creatorName = getOr<QString>(obj, "creatorName", creatorName);
  // An absent or null author keeps the current author.
  if (auto it = obj.find("author"); it != obj.end() && !it->is_null())
    author = withContext("author", [&] { return Author::fromJson(requireObject(*it)); });
  playPos = getOr<int>(obj, "playPos", playPos);
  parseTime(obj);
}

void SongList::parseJsonFromAlbumToSongList(const Json& obj) {
  requireObject(obj);
  id = getOr<qint64>(obj, "albumId", id);
  name = getOr<QString>(obj, "name", name);
  coverImgUrl = getOr<QString>(obj, "pic", coverImgUrl);
  isPrivate = false;
  storedMusicCount = getOr<int>(obj, "musicCount", storedMusicCount);
  sourceType = getOr<int>(obj, "sourceType", sourceType);
  description = getOr<QString>(obj, "info", description);
  type = SongListType::album;
  // getArray requires "artists" to be present as an array. An empty array leaves creatorIcon
  // unchanged.
  const Json& artists = getArray(obj, "artists");
  if (!artists.empty())
    creatorIcon =
        withContext("artists[0]", [&] { return getOr<QString>(artists[0], "pic", creatorIcon); });
  creatorId = getOr<qint64>(obj, "artistId", creatorId);
  creatorName = getOr<QString>(obj, "artist", creatorName);
  playPos = getOr<int>(obj, "playPos", playPos);
  parseTime(obj);
}

void SongList::parseTime(const Json& obj) {
  createTime = getOr<QString>(obj, "createTime", createTime);
  collectTime = getOr<QString>(obj, "collectTime", collectTime);
  // An empty time text leaves its date unchanged. An unparsable one is only logged, and the date
  // is kept as well.
  if (!createTime.isEmpty()) {
    if (auto d = parseIsoTime(createTime))
      createDate = *d;
    else
      qInfo().noquote() << "SongList.parseTime: createTime catch: " +
                               QStringLiteral("invalid date ") + createTime;
  }
  if (!collectTime.isEmpty()) {
    if (auto d = parseIsoTime(collectTime))
      collectDate = *d;
    else
      qInfo().noquote() << "SongList.parseTime: collectTime catch: " +
                               QStringLiteral("invalid date ") + collectTime;
  }
}

// ---------------------------------------------------------------- writing

SongList::Json SongList::toJson(bool includeType) const {
  Json j = Json::object();
  j["id"] = id;
  j["pic"] = JsonReader::toJson(coverImgUrl);
  j["isPrivate"] = isPrivate ? 1 : 0;
  j["name"] = JsonReader::toJson(name);
  // Writes the derived count, so a list that has no stored count writes its number of songs.
  j["musicCount"] = musicCount();
  j["sourceType"] = sourceType;
  // type and subType are written only on request. A list read back without them keeps its type, or
  // becomes album when sourceType is 6.
  if (includeType) {
    j["type"] = int(type);
    j["subType"] = subType;
  }
  j["description"] = JsonReader::toJson(description);
  j["creatorDescription"] = "";
  j["creatorIcon"] = JsonReader::toJson(creatorIcon);
  j["creatorId"] = creatorId;
  j["creatorName"] = JsonReader::toJson(creatorName);
  // collectTime and lSrc are not written, so a stored list loses them.
  j["createTime"] = JsonReader::toJson(createTime);
  j["initialSongId"] = initialSongId;
  j["isRecommendStream"] = isRecommendStream;
  if (author) j["author"] = author->toJson();
  j["playPos"] = playPos;
  return j;
}

QString SongList::asPropertyJson() const {
  return dumpQString(toJson(true));
}

QString SongList::saveName() const {
  // A negative id is kept as it stands: -5 gives "list--5.json".
  return QStringLiteral("list-%1.json").arg(id);
}

void SongList::loadSimpleString(const QString& text) {
  // clear also resets playPos, the stored count and initialSongId before the songs are read.
  clear();
  try {
    const Json arr = parse(text.toStdString());
    requireArray(arr);
    for (std::size_t i = 0; i < arr.size(); ++i) {
      songs->append(withContext("[" + std::to_string(i) + "]", [&] {
        // Each song gets this fixed lSrc and no pSrc. Failures are reported with the array index,
        // for example "[3]".
        return Song::fromJson(arr[i], QStringLiteral("我的->音乐->最近播放"));
      }));
    }
  } catch (const std::exception& e) {
    qInfo().noquote() << QStringLiteral("loadSimpleString: error: ") + QString::fromUtf8(e.what());
  }
}

// ---------------------------------------------------------------- positions

SongPtr SongList::getCurrentSong() const {
  if (playPos < 0 || playPos >= songs->size()) return nullptr;
  return songs->at(playPos);
}

int SongList::lenFromPlaying() const {
  const int count = int(songs->size());
  // A recommend stream counts from the current song on: 10 songs with playPos 3 give 7.
  return isRecommendStream ? count - playPos : count;
}

int SongList::getRealPosFromPlaying(int k) const {
  if (!isRecommendStream) return k;
  const int last = int(songs->size()) - 1;
  // In a stream, k is relative to playPos and is capped at the last song. With playPos 3, k 10 and
  // 10 songs, the result is 9. An empty list gives -1.
  return std::min(playPos + k, last);
}

SongPtr SongList::getSongFromPlaying(int k) const {
  const int i = getRealPosFromPlaying(k);
  if (i < 0 || i >= songs->size()) return nullptr;
  return songs->at(i);
}

// ---------------------------------------------------------------- editing

bool SongList::addSongs(const QList<SongPtr>& add) {
  if (add.isEmpty()) return false;
  // Opens add.size() null slots at the front and then fills them, which keeps the given order:
  // [x,y] plus [a,b] gives [a,b,x,y].
  songs->insert(0, add.size(), nullptr);
  for (qsizetype i = 0; i < add.size(); ++i) (*songs)[i] = add[i];
  return true;
}

int SongList::remove(const QList<SongPtr>& del) {
  const qsizetype before = songs->size();
  // Matches by positive id through Song::isSame, so null entries and songs without an id are never
  // removed.
  songs->removeIf([&](const SongPtr& s) {
    for (const auto& d : del)
      if (s && d && s->isSame(*d)) return true;
    return false;
  });
  return int(before - songs->size());
}

void SongList::clear() {
  // id, name and the descriptive fields remain.
  songs->clear();
  storedMusicCount = 0;
  playPos = 0;
  initialSongId = 0;
}

bool SongList::copyProperty(const SongList& o) {
  // Compared before the assignments below overwrite them.
  const bool changed = name != o.name || coverImgUrl != o.coverImgUrl;
  name = o.name;
  isPrivate = o.isPrivate;
  storedMusicCount = o.storedMusicCount;
  coverImgUrl = o.coverImgUrl;
  sourceType = o.sourceType;
  creatorName = o.creatorName;
  creatorId = o.creatorId;
  creatorIcon = o.creatorIcon;
  description = o.description;
  createTime = o.createTime;
  collectTime = o.collectTime;
  createDate = o.createDate;
  collectDate = o.collectDate;
  author = o.author;
  playPos = o.playPos;
  type = o.type;
  subType = o.subType;
  fetchState = o.fetchState;
  recommendInfo = o.recommendInfo;
  return changed;
}

SongList SongList::clone() const {
  SongList c(id, name, isRecommendStream);
  c.lSrc = lSrc;
  // A new container holds the same Song objects, so later edits to the clone's order do not touch
  // this list, while changes to a song are seen by both.
  c.songs = std::make_shared<SongSeq>(*songs);
  c.copyProperty(*this);
  // Set after copyProperty, because copyProperty does not copy initialSongId.
  c.initialSongId = initialSongId;
  return c;
}

bool SongList::isSame(const SongList& o) const {
  if (id != o.id || creatorId != o.creatorId || type != o.type || subType != o.subType ||
      initialSongId != o.initialSongId)
    return false;
  if (recommendInfo.has_value() != o.recommendInfo.has_value()) return false;
  // Two lists without recommendInfo are equal here. Two lists that both have it must share
  // recommendFrom. The name is not compared.
  return !recommendInfo || recommendInfo->recommendFrom == o.recommendInfo->recommendFrom;
}

// ---------------------------------------------------------------- fetching

void SongList::setDefaultSongFetcher(SongFetcher fetcher) {
  defaultFetcher() = std::move(fetcher);
}

QCoro::Task<SongListPtr> SongList::fetchSongInfo(SongListPtr list, int first, int n,
                                                 FetchCallback cb, SongFetcher fetcher) {
  if (!fetcher) fetcher = defaultFetcher();
  // Kept so that a replacement of list->songs during an await can be detected.
  const SongSeqPtr seq = list->songs;
  // The end is fixed from the size at the start. If the list shrinks, the check inside the loop
  // stops early. With first 5, n 10 and 12 songs, indexes 5 to 11 are visited.
  const int end = std::min(first + n, int(seq->size()));
  int completed = 0;
  for (int i = std::max(first, 0); i < end; ++i) {
    if (i >= list->songs->size()) break;
    if (list->songs != seq) {
      qInfo().noquote() << "SongList.fetch: data changed";
      co_return list;
    }
    SongPtr song = list->songs->at(i);
    if (!song || song->baseInfoCode == 200 || !fetcher) continue;
    try {
      co_await fetcher(song);
    } catch (const std::exception&) {
      qInfo().noquote() << QStringLiteral("song: %1 fetchSongInfo failed").arg(song->id);
    }
    ++completed;
    if (cb) cb(*list, i);
  }
  qInfo().noquote() << QStringLiteral("SongList.fetch: range: [%1-%2), %3, complete %4")
                           .arg(first)
                           .arg(end)
                           .arg(n)
                           .arg(completed);
  co_return list;
}
