#include "models/playback/song_play_right.h"

#include <stdexcept>

#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/service_answer.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/call_gate.h"
#include "utils/debug_print.h"

namespace {

using Json = JsonReader::Json;

const QString kRightTag = QStringLiteral("play");
const QString kSubCheck = QStringLiteral("_checkPay3SongPermission");

struct Level {
  int level;
  const char* name;
};
// Searched in this order, from 6 down to 1.
constexpr Level kQualities[] = {{6, "zply"}, {5, "zpga201"}, {4, "zp"},
                                {3, "ff"},   {2, "p"},       {1, "h"}};

QCoro::Task<std::optional<HttpResponse>> signedGet(QString path, Json query,
                                                   QPointer<CancelToken> token) {
  HttpUtils http;
  HttpUtils::RequestOptions options;
  options.data = std::move(query);
  options.encrypt = true;
  options.cancelToken = token;
  co_return co_await http.request(path, std::move(options));
}

QCoro::Task<std::optional<HttpResponse>> plainGet(QString path, Json query) {
  HttpUtils http;
  HttpUtils::RequestOptions options;
  options.data = std::move(query);
  co_return co_await http.request(path, std::move(options));
}

// Query objects are built outside the coroutines: g++ 12 cannot compile a
// braced initializer list inside a coroutine body.
Json rightCheckQuery(const Song& song) {
  return Json{{"musicId", song.id}, {"freeSign", song.fsig.toStdString()}};
}

Json musicIdQuery(qint64 id) {
  return Json{{"musicId", id}};
}

void logRightCheckError(const QString& error) {
  LRLog::logInfo(kRightTag, kSubCheck,
                 QStringLiteral("music30s  验证3.0权限 catch error,reason:%1").arg(error));
}

// Everything the answer says, or why there is nothing to read.
void takeRightAnswer(Song& song, const std::optional<Limited<std::optional<HttpResponse>>>& answer,
                     const QString& error) {
  try {
    if (!answer) throw std::runtime_error(error.toStdString());
    if (answer->timedOut())
      throw std::runtime_error("TimeoutException after 0:00:10.000000: Future not completed");
    SongExt::applyRightAnswer(song, *answer->value);
  } catch (const std::exception& e) {
    // The right state stays as far as it got.
    logRightCheckError(QString::fromUtf8(e.what()));
  }
}

std::function<QCoro::Task<std::optional<HttpResponse>>(QPointer<CancelToken>)> rightCheckCall(
    const Song& song) {
  const Json query = rightCheckQuery(song);
  return [query](QPointer<CancelToken> token) {
    return signedGet(QStringLiteral("play/music/v2/checkRight"), query, token);
  };
}

// The right check proper.
QCoro::Task<> checkPay3SongPermission(SongPtr song) {
  std::optional<Limited<std::optional<HttpResponse>>> answer;
  QString error;
  try {
    answer = co_await callWithTimeLimit<std::optional<HttpResponse>>(rightCheckCall(*song),
                                                                     SongExt::kRightCheckLimitMs);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  takeRightAnswer(*song, answer, error);
}

void takeBaseInfo(Song& song, const std::optional<HttpResponse>& response, const QString& error) {
  try {
    if (!response) throw std::runtime_error(error.isEmpty() ? "no response" : error.toStdString());
    const Json body = JsonReader::parseObject(response->body.toStdString());
    if (service_answer::codeIsNumber200(body) || service_answer::msgIsSuccess(body)) {
      song.fromParseJson(JsonReader::getObject(body, "data"));
    } else {
      debugPrint(QStringLiteral("fetchBaseInfo: %1, %2, 歌曲id=%3,")
                     .arg(service_answer::codeText(body), service_answer::msgText(body))
                     .arg(song.id));
    }
    song.baseInfoCode = JsonReader::get<int>(body, "code");
  } catch (const std::exception& e) {
    song.baseInfoCode = -1;
    debugPrint(
        QStringLiteral("fetchBaseInfo exception: service/music/info?musicId=%1").arg(song.id));
    debugPrint(QString::fromUtf8(e.what()));
  }
}

}  // namespace

namespace SongExt {

QString qualityName(int level) {
  for (const Level& q : kQualities)
    if (q.level == level) return QString::fromLatin1(q.name);
  return {};
}

int qualityLevel(const QString& name) {
  for (const Level& q : kQualities)
    if (name == QLatin1String(q.name)) return q.level;
  return 0;
}

QCoro::Task<> checkSongPlayPermission(SongPtr song) {
  if (!song->payInfo->music30sPartInfo)
    song->payInfo->music30sPartInfo = std::make_shared<Music30sPartInfo>(song->id);
  if (song->rightCheckFuture) {
    const std::shared_ptr<CallGate> inFlight = song->rightCheckFuture->gate;
    co_await inFlight->wait();
    co_return;
  }
  auto state = std::make_shared<RightCheckState>();
  state->gate = std::make_shared<CallGate>();
  song->rightCheckFuture = state;
  co_await checkPay3SongPermission(song);
  if (song->rightCheckFuture == state) song->rightCheckFuture.reset();
  state->gate->open();
}

QMap<int, Audios> mapAudioQualities(const Song& song) {
  QMap<int, Audios> map;
  if (!song.audios) return map;
  for (const Audios& audio : *song.audios) {
    const int level = qualityLevel(audio.level.value_or(QString()));
    if (level == 0) continue;
    if (audio.format == QStringLiteral("ogg") || !map.contains(level)) map.insert(level, audio);
  }
  return map;
}

int getMaxPlayQuality(const Song& song, bool checkVip, int wanted, bool isPaidVip) {
  const int cap = (!checkVip || isPaidVip) ? 3 : 2;
  const int target = std::min(wanted, cap);
  const QMap<int, Audios> map = mapAudioQualities(song);
  for (const Level& q : kQualities) {
    if (q.level <= target && map.contains(q.level)) return q.level;
  }
  return kLowestQuality;
}

int getMaxPlayQuality(const Song& song, bool checkVip, int wanted) {
  const UserModel* user = UserModel::current();
  return getMaxPlayQuality(song, checkVip, wanted, user && user->isPaidVip());
}

int checkPlayQuality(const Song& song, int defaultQuality, bool isPaidVip) {
  return getMaxPlayQuality(song, !song.hasServerVipRight, defaultQuality, isPaidVip);
}

int checkPlayQuality(const Song& song, int defaultQuality) {
  return getMaxPlayQuality(song, !song.hasServerVipRight, defaultQuality);
}

QStringList getPlayInfo(const Song& song, int level) {
  const QMap<int, Audios> map = mapAudioQualities(song);
  if (level == 4) {
    level = kLowestQuality;
    for (int lower : {3, 2, 1}) {
      if (map.contains(lower)) {
        level = lower;
        break;
      }
    }
  }
  QString format = QStringLiteral("mp3");
  QString bitrate = QStringLiteral("128");
  const auto it = map.constFind(level);
  // A file without its format or bit rate cannot be asked for as it is.
  if (it != map.constEnd() && it->format && it->bitrate) {
    format = *it->format;
    bitrate = *it->bitrate;
  }
  LRLog::logInfo(kRightTag, QStringLiteral("getPlayInfo"),
                 QStringLiteral("%1:%2 quality=%3 format=%4 bitrate=%5")
                     .arg(song.id)
                     .arg(song.name)
                     .arg(level)
                     .arg(format, bitrate));
  return {format, bitrate};
}

QCoro::Task<SongPtr> fetchBaseInfo(SongPtr song) {
  if (song->id <= 0) co_return song;
  std::optional<HttpResponse> response;
  QString error;
  try {
    response = co_await plainGet(QStringLiteral("service/music/info"), musicIdQuery(song->id));
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  takeBaseInfo(*song, response, error);
  co_return song;
}

}  // namespace SongExt
