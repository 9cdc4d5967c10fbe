#include "models/lyric/song_lyric_ext.h"

#include <mutex>
#include <stdexcept>

#include "data/lyric_data.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/lyric/lyric_cache.h"
#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/generate_utils.h"
#include "utils/string_extension.h"

namespace {

using Json = nlohmann::ordered_json;

const QString kLyricTag = QStringLiteral("lyric");

int g_refreshesInFlight = 0;

// The parser's log lines: debug lines are printed, errors go to the file log.
void parserLog(lyric_data::LogLevel level, std::string_view message) {
  const QString text = QString::fromUtf8(message.data(), qsizetype(message.size()));
  if (level == lyric_data::LogLevel::Error)
    LRLog::logError(kLyricTag, QStringLiteral("parse"), text);
  else
    debugPrint(text);
}

void installParserLog() {
  static std::once_flag once;
  std::call_once(once, [] { lyric_data::setLogSink(parserLog); });
}

LyricData& lyricOf(Song& song) {
  if (!song.lyricData) song.lyricData = std::make_shared<LyricData>();
  return *song.lyricData;
}

void sendLyricError(const Song& song, const char* msg) {
  LRLog::sendMsg(QStringLiteral("LIR_ERROR_LOG"),
                 Json{{"ERR", "lyric_error"},
                      {"MSG", msg},
                      {"INFO", QStringLiteral("id=%1,isMv=false").arg(song.id).toStdString()}});
}

bool lrcxFlag(const Json& data) {
  const auto it = data.find("lrcx");
  return it != data.end() && it->is_number() && it->get<double>() == 1.0;
}

QCoro::Task<> backgroundRefresh(SongPtr song) {
  ++g_refreshesInFlight;
  co_await SongLyricExt::netRequestLyric(std::move(song), false);
  --g_refreshesInFlight;
}

// For the log lines: the address as built here, without the common
// parameters (user id and token) that the service client adds.
QString lyricUrlForLog(const Song& song) {
  return SongLyricExt::lyricServiceBase() + QStringLiteral("mobi.s?") +
         QString::fromLatin1(SongLyricExt::lyricQuery(song));
}

// What the lyric service's answer means for the song and the cache. No
// result and no error: the request failed in transport.
void takeLyricAnswer(Song& song, const std::optional<BaseResult>& result, const QString& error,
                     bool loadNow) {
  if (!result && error.isEmpty()) {
    song.lyricCode = -1;
    LRLog::logError(kLyricTag, QStringLiteral("fetchLyric"),
                    QStringLiteral("fetchLyric exception: ") + lyricUrlForLog(song));
    return;
  }
  try {
    if (!result) throw std::runtime_error(error.toStdString());
    song.lyricCode = 200;
    const Json* data = result->dataObject();
    if (result->msgOrEmpty() != QLatin1String("success") || !data || !data->is_object() ||
        !data->contains("content"))
      return;

    const bool isLrcx = lrcxFlag(*data);
    const QString content = JsonReader::get<QString>(*data, "content");
    // Refused before decoding and parsing: a lyric above the cache's bound
    // is no lyric, and its lines would cost memory without bound.
    if (content.size() / 4 * 3 > LyricCache::kMaxBytes)
      throw std::runtime_error("lyric of " + std::to_string(content.size() / 4 * 3) +
                               " bytes refused, more than " +
                               std::to_string(LyricCache::kMaxBytes));
    QString text = content;
    if (!content.isEmpty()) {
      text = base64Decode(content);
      if (text.toUtf8().size() > LyricCache::kMaxBytes)
        throw std::runtime_error("decoded lyric above " + std::to_string(LyricCache::kMaxBytes) +
                                 " bytes refused");
      LyricCache::write(song.id, text, isLrcx);  // not awaited
    } else {
      sendLyricError(song, "content==null");
    }
    if (loadNow) {
      LyricData& lyric = lyricOf(song);
      lyric.loadFromString(text.toStdU16String(), isLrcx);
      if (lyric.lyricData(true).size() < 2) sendLyricError(song, "content parse error");
    }
  } catch (const std::exception& e) {
    song.lyricCode = -1;
    LRLog::logError(kLyricTag, QStringLiteral("fetchLyric"),
                    QStringLiteral("fetchLyric exception: ") + lyricUrlForLog(song) +
                        QStringLiteral("====") + QString::fromUtf8(e.what()));
  }
}

}  // namespace

namespace SongLyricExt {

QString lyricServiceBase() {
  QString base = BuildSettings::value(QStringLiteral("lyric/baseUrl"));
  if (!base.isEmpty() && !base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  return base;
}

Json lyricQueryPairs(const Song& song) {
  const Json form = {
      {"type", "lyric"},
      {"req", 2},
      {"lrcx", 1},
      {"rid", song.id},
      // Cut as a view shows them on one line: a service's 100,000-character
      // name would make an address no server takes.
      {"songname", StringExt::shownText(song.name).toStdString()},
      {"artist", StringExt::shownText(song.artist).toStdString()},
      {"corp", "morvu"},
      {"fromchannel", "lirra"},
  };
  const QString q = base64Encode(QString::fromLatin1(HttpQuery::encode(form)));
  return Json{{"f", "lirra"}, {"q", q.toStdString()}};
}

QByteArray lyricQuery(const Song& song) {
  return HttpQuery::encode(lyricQueryPairs(song));
}

int backgroundRefreshesInFlight() {
  return g_refreshesInFlight;
}

QCoro::Task<> fetchLyric(SongPtr song) {
  installParserLog();
  if (song->id <= 0) {
    LRLog::logError(kLyricTag, QStringLiteral("fetchLyric"), QStringLiteral("song id error 1"));
    co_return;
  }
  const std::optional<LyricCacheItem> item = co_await LyricCache::load(song->id);
  if (!item || item->text.isEmpty()) {
    co_await netRequestLyric(song, true);
    co_return;
  }
  song->lyricCode = 200;
  lyricOf(*song).loadFromString(item->text.toStdU16String(), item->isLrcx);
  if (item->expired()) backgroundRefresh(song);  // not awaited: refreshes the file for next time
}

QCoro::Task<SongPtr> netRequestLyric(SongPtr song, bool loadNow) {
  installParserLog();
  // The coroutine only awaits; the answer is read by plain code (g++ 12
  // miscompiles a co_return inside a try block of a coroutine).
  std::optional<BaseResult> result;
  QString error;
  try {
    const QString base = lyricServiceBase();
    if (base.isEmpty()) throw std::runtime_error("the build setting lyric/baseUrl is missing");
    HttpOptions options;
    options.baseUrl = base;
    // A lyric the cache takes, base64-encoded, in its envelope.
    options.maxAnswerBytes = kMaxLyricAnswerBytes;
    HttpUtils http(options);
    const Json query = lyricQueryPairs(*song);
    result = co_await http.request4BaseResult(QStringLiteral("mobi.s"), nullptr,
                                              QStringLiteral("get"), query);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = QStringLiteral("exception");
  }
  takeLyricAnswer(*song, result, error, loadNow);
  co_return song;
}

}  // namespace SongLyricExt
