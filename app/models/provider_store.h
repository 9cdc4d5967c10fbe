#pragma once

// Store: the twelve long-lived models, set once by Store::init at start-up
// and kept for the process. Code anywhere in the App reaches a model through
// its field; views reach the eleven published ones as QML context properties
// of the main window's engine (the providers), named after the field:
//   routeControlManager, homeStateModel, musicModel, playListModel, userModel,
//   configModel, zelAdFreePlayModel, paidFreeListenCardModel,
//   searchKeywordModel, upgradeModel, singerByFollowModel
// dialogControlModel and hotkeyModel are not published.
//
// Order: each model is constructed, initialised, and only then stored, so a
// constructor or init may use every model stored before it.

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class QQmlContext;
class HomeStateModel;
class UserModel;
class PlayListModel;
class MusicModel;
class ConfigModel;
class ZelAdFreePlayModel;
class ZelPaidFreeListenCardModel;
class SearchKeywordModel;
class UpgradeModel;
class DialogControlModel;
class SingerByFollowModel;
class HotkeyModel;

class Store {
 public:
  static inline HomeStateModel* homeStateModel = nullptr;
  static inline UserModel* userModel = nullptr;
  static inline PlayListModel* playListModel = nullptr;
  static inline MusicModel* musicModel = nullptr;
  static inline ConfigModel* configModel = nullptr;
  static inline ZelAdFreePlayModel* zelAdFreePlayModel = nullptr;
  static inline ZelPaidFreeListenCardModel* paidFreeListenCardModel = nullptr;
  static inline SearchKeywordModel* searchKeywordModel = nullptr;
  static inline UpgradeModel* upgradeModel = nullptr;
  static inline DialogControlModel* dialogControlModel = nullptr;
  static inline SingerByFollowModel* singerByFollowModel = nullptr;
  static inline HotkeyModel* hotkeyModel = nullptr;

  // Builds the models (once per process) and publishes the eleven providers
  // into context, the root view's context.
  static void init(QQmlContext* context);
  // The providers in publication order: (name, model).
  static QList<QPair<QString, QObject*>> providers();
  // The models in the order they were built (start-up trace, tests).
  static QStringList buildOrder();

  // The player's links to its neighbours, made by init():
  // - after a login, a logout or a membership change of user, the current
  //   song plays again when its play right was not confirmed (a preview
  //   becomes the full song once the user may play it; it starts only if
  //   the player was playing);
  // - free listening time granted turns a playing preview into the full
  //   song, and its end tells the player's listeners.
  static void connectReplay(UserModel* user, PlayListModel* playList, MusicModel* music);
  static void connectFreePlay(ZelAdFreePlayModel* freePlay, MusicModel* music);
};
