#pragma once

// What the discover page and its blocks reach outside themselves: the
// route history's current page, the left menu's selection, the player, the
// modal loading dialog and the route pusher. The defaults are the App's
// (RouteControlManager, HomeStateModel, MusicModel of Store,
// FutureLoadingDialog and pushInnerNamed); tests give their own.

#include <QString>
#include <functional>

#include <optional>

#include <qcoro/qcorotask.h>

#include "data/song_list.h"
#include "models/playlist/catalogue_request.h"
#include "route/route_control_manager.h"

struct DiscContext {
  RouteControlManager* history = nullptr;  // route changes; the current page
  std::function<QString()> curPageName;
  std::function<int()> menuIndex;
  // list, position
  std::function<void(SongListPtr, int)> play;
  // Sends a request under the modal loading dialog, which closes when the
  // request ends in any way.
  std::function<QCoro::Task<std::optional<CatalogueReply>>(CatalogueRequest)> underLoading;
  std::function<void(const QString& route, const RouteArgs& args)> push;

  static DiscContext app();
  // The page's blocks draw while the discover page is the route history's
  // page or the left menu stands on it (index 1).
  bool onDiscover() const;
};
