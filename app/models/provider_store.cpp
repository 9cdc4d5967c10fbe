/*
 * Builds the App's long-lived models once per process, in a fixed order, and publishes the
 * providers into a QML context. Each model is constructed, initialised and then assigned to its
 * Store field through built(), which also appends its name to gOrder for buildOrder(). The
 * cross-model links (replay, free play, time-over dialog) are made once their models exist. Later
 * calls to init skip the building and only publish the same objects into the given context again.
 */
#include "models/provider_store.h"

#include <QPointer>
#include <QQmlContext>
#include <QStringList>

#include "extensions/guarded_zone.h"
#include "http/service_context.h"
#include "models/ad/dialog_manage.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/ad/zel_paid_free_listen_card_model.h"
#include "models/config_model.h"
#include "models/dialog_control_model.h"
#include "models/follow_singer_model.h"
#include "models/home_state_model.h"
#include "models/hotkey_model.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/search/search_keyword_model.h"
#include "models/upgrade_model.h"
#include "models/user_model.h"
#include "route/route_control_manager.h"
#include "utils/build_settings.h"

namespace {
// Names appended by built() in assignment order; it is never cleared, and gBuilt allows one build,
// so each model appears once.
QStringList gOrder;
// Set before any model is constructed, so a call to init that arrives while the models are being
// built skips the building.
bool gBuilt = false;

// Records the name and hands the model back unchanged, so storing the field and tracing its place
// happen in one expression, after the model's init has run.
template <class T>
T* built(const char* name, T* model) {
  gOrder << QString::fromLatin1(name);
  return model;
}
}  // namespace

void Store::init(QQmlContext* context) {
  if (!gBuilt) {
    gBuilt = true;
    auto* home = new HomeStateModel();
    home->init();
    homeStateModel = built("HomeStateModel", home);

    auto* user = new UserModel();
    // init yields a coroutine task that is handed to GuardedZone::guarded, not awaited, so the
    // user model can be stored before its init has finished.
    GuardedZone::guarded(user->init());
    userModel = built("UserModel", user);

    auto* playList = new PlayListModel();
    // The play list reads the userModel field assigned just above, so the user model must stay
    // ahead of it.
    playList->init(userModel);
    playListModel = built("PlayListModel", playList);

    // "player/audioOutput" of the build settings: mpv's audio output list
    // (empty: mpv's own choice; the tests' settings say "null").
    MediaPlayer::Options playerOptions;
    playerOptions.audioOutput = BuildSettings::value(QStringLiteral("player/audioOutput"));
    auto* music = new MusicModel(playerOptions);
    music->init();
    musicModel = built("MusicModel", music);
    // Needs the user, play list and player models together, so it comes after the last of the
    // three.
    connectReplay(user, playList, music);

    configModel = built("ConfigModel", new ConfigModel());
    // The service client reads its switches from this model from now on.
    ServiceContext::setSwitches(&configModel->switches());

    auto* adFree = new ZelAdFreePlayModel();
    // Before init: the stored or first answer may already grant time.
    connectFreePlay(adFree, music);
    adFree->init();
    zelAdFreePlayModel = built("ZelAdFreePlayModel", adFree);

    auto* card = new ZelPaidFreeListenCardModel();
    card->init();
    paidFreeListenCardModel = built("ZelPaidFreeListenCardModel", card);

    auto* search = new SearchKeywordModel();
    search->init();
    searchKeywordModel = built("SearchKeywordModel", search);

    auto* upgrade = new UpgradeModel();
    // Not awaited either: the upgrade model is stored while its check may still be running.
    GuardedZone::guarded(upgrade->checkPop());
    upgradeModel = built("UpgradeModel", upgrade);

    dialogControlModel = built("DialogControlModel", new DialogControlModel());
    // dialogControlModel must already be assigned here, since it is the receiver of the free-play
    // model's time-over signal.
    QObject::connect(adFree, &ZelAdFreePlayModel::timeOverCheck, dialogControlModel,
                     &DialogManage::showTimeOver);

    auto* follow = new SingerByFollowModel();
    follow->init();
    singerByFollowModel = built("SingerByFollowModel", follow);

    auto* hotkey = new HotkeyModel();
    hotkey->init();
    hotkeyModel = built("HotkeyModel", hotkey);
  }
  // A null context still builds the models but publishes nothing.
  if (context) {
    // providers() reads the Store fields, so only the eleven listed models are published;
    // dialogControlModel and hotkeyModel stay unpublished.
    for (const auto& p : providers()) context->setContextProperty(p.first, p.second);
  }
}

void Store::connectReplay(UserModel* user, PlayListModel* playList, MusicModel* music) {
  // Guarded pointers: a replay request that arrives after either model was deleted returns without
  // touching it.
  QPointer<PlayListModel> queue(playList);
  QPointer<MusicModel> player(music);
  user->setReplayHandler([queue, player] {
    if (!queue || !player) return;
    const SongPtr song = queue->getCurrentSong();
    // No current song: nothing happens. A song whose pay info says the play right was already
    // checked: nothing happens. A song without pay info, or with an unchecked right: it is
    // replayed.
    if (!song || (song->payInfo && song->payInfo->hasCheckedPlayRight)) return;
    // The player's current playing flag is passed on, so a paused player reloads the song without
    // starting it.
    player->replay(player->playing());
  });
}

void Store::connectFreePlay(ZelAdFreePlayModel* freePlay, MusicModel* music) {
  // Qt removes these connections when either object is destroyed.
  QObject::connect(freePlay, &ZelAdFreePlayModel::freeTimeGranted, music,
                   &MusicModel::switchToSong);
  QObject::connect(freePlay, &ZelAdFreePlayModel::freeTimeRanOut, music,
                   &MusicModel::freeTimeRanOut);
}

// The list order is the publication order; routeControlManager comes from its singleton, not from
// a Store field.
QList<QPair<QString, QObject*>> Store::providers() {
  return {
      {"routeControlManager", RouteControlManager::instance()},
      {"homeStateModel", homeStateModel},
      {"musicModel", musicModel},
      {"playListModel", playListModel},
      {"userModel", userModel},
      {"configModel", configModel},
      {"zelAdFreePlayModel", zelAdFreePlayModel},
      {"paidFreeListenCardModel", paidFreeListenCardModel},
      {"searchKeywordModel", searchKeywordModel},
      {"upgradeModel", upgradeModel},
      {"singerByFollowModel", singerByFollowModel},
  };
}

QStringList Store::buildOrder() {
  return gOrder;
}
