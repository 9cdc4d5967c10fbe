// The reading of the right check's answer (SongExt::applyRightAnswer), apart
// from the request so that it can be tested and fuzzed without a network.

#include <memory>

#include "http/http_types.h"
#include "log/lr_log.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/service_answer.h"
#include "models/playback/song_play_right.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"

namespace {

using Json = JsonReader::Json;

const QString kAnswerTag = QStringLiteral("play");
const QString kAnswerSub = QStringLiteral("_checkPay3SongPermission");

}  // namespace

namespace SongExt {

void applyRightAnswer(Song& song, const std::optional<HttpResponse>& response) {
  // An answer came (or the client gave up on the request): the preview's
  // address stays good for another 30 minutes from now.
  if (const auto& preview = song.payInfo->music30sPartInfo) preview->fetchTime = AppClock::nowMs();

  if (!response || response->statusCode != 200) {
    LRLog::logInfo(
        kAnswerTag, kAnswerSub,
        QStringLiteral("music30s 验证歌曲权限，不通过,reason:response?.statusCode[%1]")
            .arg(response ? QString::number(response->statusCode) : QStringLiteral("null")));
    return;
  }

  const Json body = JsonReader::parseObject(response->body.toStdString());
  const QString code = service_answer::codeText(body);
  const QString msg = service_answer::msgText(body);
  if (service_answer::codeIsText200(body) || service_answer::msgIsSuccess(body)) {
    song.payInfo->hasCheckedPlayRight = false;
    const Json& data = JsonReader::getObject(body, "data");
    const auto statusIt = data.find("status");
    LRLog::logInfo(kAnswerTag, kAnswerSub,
                   QStringLiteral("Pay3MusicSong 权益类型 status: %1")
                       .arg(statusIt == data.end() || statusIt->is_null()
                                ? QStringLiteral("null")
                                : QString::fromStdString(statusIt->dump())));
    const std::optional<int> status = JsonReader::opt<int>(data, "status");
    const QString s = status ? QString::number(*status) : QStringLiteral("null");
    switch (status.value_or(-1)) {
      case 1:
      case 2:
      case 4:
      case 5:
        song.payInfo->hasCheckedPlayRight = true;
        LRLog::logInfo(
            kAnswerTag, kAnswerSub,
            QStringLiteral(
                "当前用户不是VIP,服务器权限验证放行:hasCheckedPlayRight=true，status[%1]")
                .arg(s));
        return;
      case 6:
        song.payInfo->hasCheckedPlayRight = true;
        song.hasServerVipRight = true;
        LRLog::logInfo(kAnswerTag, kAnswerSub,
                       QStringLiteral("验证莉拉歌曲通过服务器验证权限播放[status==%1]: %2, %3")
                           .arg(s, code, msg));
        return;
      case 7:
        song.payInfo->hasCheckedPlayRight = true;
        LRLog::logInfo(kAnswerTag, kAnswerSub,
                       QStringLiteral("验证莉拉歌曲通过服务器限免播放--[status==%1]: %2, %3")
                           .arg(s, code, msg));
        return;
      case 0:
        song.setError(QStringLiteral("SONG_OFFLINE"));
        LRLog::logInfo(
            kAnswerTag, QStringLiteral("checkVipSongPlay4Server"),
            QStringLiteral("vip鉴权没通过 服务器返回status:%1 表示此歌曲已经下线").arg(s));
        return;
      case 3:
        if (JsonReader::has(data, "audition")) {
          if (!song.payInfo->music30sPartInfo)
            song.payInfo->music30sPartInfo = std::make_shared<Music30sPartInfo>(song.id);
          song.payInfo->music30sPartInfo->fromJson(data["audition"]);
          LRLog::logInfo(kAnswerTag, QStringLiteral("checkSongPlayPermission"),
                         QStringLiteral("当前用户不是VIP,并且当前播放的歌曲已经填充3.0片段信息,"
                                        "无播放完整版权限，但可以播放3.0片段--[status==%1])")
                             .arg(s));
        } else {
          LRLog::logInfo(
              kAnswerTag, QStringLiteral("checkSongPlayPermission"),
              QStringLiteral(
                  "当前用户不是VIP,并且当前播放的歌曲无3."
                  "0片段，没有任何播放权限，后续验证是否能播放mv--[status==%1, audition==null])")
                  .arg(s));
        }
        break;
      default:
        break;
    }
  }
  LRLog::logInfo(
      kAnswerTag, kAnswerSub,
      QStringLiteral("music30s 验证3.0 权限 不通过 checkSongPlayPermission:,reason:%1, %2]")
          .arg(code, msg));
}

}  // namespace SongExt
