#include "models/playlist/playlist_create.h"

#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playlist/my_play_list_util.h"
#include "utils/debug_print.h"
#include "utils/utils.h"

using JsonReader::Json;

namespace {

Json createParams(const QString& name, bool isPrivate) {
  Json p = Json::object();
  p["name"] = name.toStdString();
  // The service takes the text "1" for a private list and the number 0
  // for a public one.
  p["private"] = isPrivate ? Json("1") : Json(0);
  return p;
}

Json recordFields(qint64 id, const QString& name, bool ok, bool isPrivate) {
  Json f = Json::object();
  f["ID"] = id;
  f["NA"] = name.toStdString();
  f["SUCC"] = ok ? "succ" : "failed";
  f["PRIV"] = isPrivate ? Json("1") : Json(0);
  f["PSRC"] = (QStringLiteral("我的->自建歌单->") + name).toStdString();
  return f;
}

std::optional<qint64> decimalId(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  bool ok = false;
  const qint64 id = text.toLongLong(&ok);
  return ok ? std::optional<qint64>(id) : std::nullopt;
}

void reportFailure(const PlaylistCreateSteps& steps, const QString& name, bool isPrivate) {
  if (steps.toast) steps.toast(QStringLiteral("创建失败"));
  if (steps.sendRecord)
    steps.sendRecord(QStringLiteral("LIR_CREATE_SONGLIST"),
                     recordFields(0, name, false, isPrivate));
}

}  // namespace

PlaylistCreateSteps PlaylistCreateSteps::app() {
  PlaylistCreateSteps s;
  s.createPlaylist = [](Json params) { return MyPlayListUtil::createPlaylist(std::move(params)); };
  s.newOnePlayListAddMySelf = [](qint64 id, const QString& name, bool isPrivate) {
    GuardedZone::guarded([](qint64 id, QString name, bool isPrivate) -> QCoro::Task<> {
      auto add = MyPlayListUtil::newOnePlayListAddMySelf(id, std::move(name), isPrivate);
      co_await std::move(add);
    }(id, name, isPrivate));
  };
  s.submitAddSongToPlaylist = [](qint64 id, const QList<SongPtr>& songs) {
    GuardedZone::guarded([](qint64 id, QList<SongPtr> songs) -> QCoro::Task<> {
      auto add = MyPlayListUtil::submitAddSongToPlaylist(id, std::move(songs));
      co_await std::move(add);
    }(id, songs));
  };
  s.toast = [](const QString& text) { Utils::showToast(text); };
  s.sendRecord = [](const QString& act, const Json& fields) { LRLog::sendMsg(act, fields); };
  return s;
}

QCoro::Task<> createPlaylist(QString name, bool isPrivate, QList<SongPtr> songs,
                             PlaylistCreateSteps steps) {
  std::optional<QString> idText;
  try {
    if (steps.createPlaylist) idText = co_await steps.createPlaylist(createParams(name, isPrivate));
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("createPlaylist: ") + QString::fromUtf8(e.what()));
    idText.reset();
  }
  const std::optional<qint64> id = idText ? decimalId(*idText) : std::nullopt;
  if (!id) {
    reportFailure(steps, name, isPrivate);
    co_return;
  }
  if (steps.newOnePlayListAddMySelf) steps.newOnePlayListAddMySelf(*id, name, isPrivate);
  if (!songs.isEmpty()) {
    if (steps.submitAddSongToPlaylist) steps.submitAddSongToPlaylist(*id, songs);
  } else {
    if (steps.toast) steps.toast(QStringLiteral("歌单创建成功"));
    debugPrint(QStringLiteral("歌单创建成功:Name[%1]--id:[%2]").arg(name).arg(*id));
  }
  if (steps.sendRecord)
    steps.sendRecord(QStringLiteral("LIR_CREATE_SONGLIST"),
                     recordFields(*id, name, true, isPrivate));
}

QCoro::Task<> addSongsToNewListCallBack(QString name, bool isPrivate, QList<SongPtr> songs,
                                        PlaylistCreateSteps steps) {
  co_await createPlaylist(std::move(name), isPrivate, std::move(songs), std::move(steps));
}
