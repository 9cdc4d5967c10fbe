/*
 * Routes play requests from the content pages to the Store's MusicModel or PlayListModel, or to
 * the test recorders held in two file-level functions; when the model is missing, the request is
 * logged and dropped.
 */
#include "pages/common/content_player.h"

#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"

namespace {
ContentPlayer::PlayFn g_music;
ContentPlayer::PlayFn g_fromList;
}  // namespace

void ContentPlayer::musicPlay(const SongListPtr& list, int position) {
  // A test recorder, when set, takes the call in place of the model; an empty function falls
  // through to the Store.
  if (g_music) return g_music(list, position);
  if (!Store::musicModel) {
    LRLog::logError(QStringLiteral("play"), QStringLiteral("error"),
                    QStringLiteral("no player: the list is not played"));
    return;
  }
  GuardedZone::guarded(Store::musicModel->play(list, position));
}

void ContentPlayer::playFromList(const SongListPtr& list, int position) {
  if (g_fromList) return g_fromList(list, position);
  if (!Store::playListModel) {
    LRLog::logError(QStringLiteral("play"), QStringLiteral("error"),
                    QStringLiteral("no play list: the list is not played"));
    return;
  }
  Store::playListModel->playFromList(list, position);
}

void ContentPlayer::setPlayersForTesting(PlayFn musicPlay, PlayFn playFromList) {
  g_music = std::move(musicPlay);
  g_fromList = std::move(playFromList);
}
