#pragma once

// Page routes: the table from a route name to its page, and the helpers that
// open a detail page in the content area of the home window.

#include <QString>
#include <functional>

#include "route/route_control_manager.h"

struct PageRoute {
  enum class Wrapper { none, withoutSurface, withSurface };
  // How the page comes and goes: at once, fading (FadeRoute.qml) or sliding
  // in from the right (PushRoute.qml), 300 ms each way.
  enum class Transition { none, fade, push };
  PageRoute() = default;
  PageRoute(QString p, Wrapper w = Wrapper::none, QString parent = {}, QString label = {})
      : page(std::move(p)),
        wrapper(w),
        parentLabel(std::move(parent)),
        nameLabel(std::move(label)) {}
  QString page;  // the page's QML type; empty for an unknown name
  Wrapper wrapper = Wrapper::none;
  QString parentLabel;  // statistics labels of list pages
  QString nameLabel;
  bool animated = false;  // only the unknown-name page uses the platform transition
  Transition transition = Transition::none;
  // An opaque page hides the routes below it; below one that is not, they
  // stay drawn (and take no input).
  bool opaque = true;
  QString text;  // body text of the unknown-name page
};

namespace PageRouters {
// The body text of the page for a name that no route answers (the name
// itself goes to the log).
inline constexpr const char kUnknownRouteText[] = "页面不存在";
PageRoute generateRoute(const QString& name, const RouteArgs& args = {});

// Pushes a named route on the content navigator; set by the home body.
void setContentPusher(std::function<void(const QString& name, const RouteArgs& args)> pusher);
// The logged-in user's id (-1 when nobody is logged in) and the user's
// created-list lookup (PlayListModel.findMyCreatePlaylist).
void setUserLookup(std::function<qint64()> userId,
                   std::function<bool(qint64 listId)> isMyCreatedList);
}  // namespace PageRouters

bool isArgsValid(const QString& name, const RouteArgs& args);
// Answers whether a page was pushed.
bool pushInnerNamed(const QString& name, const RouteArgs& args = {},
                    RouteControlManager* history = RouteControlManager::instance());
void goToListPage(const std::shared_ptr<SongList>& list);
