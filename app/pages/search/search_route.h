#pragma once

// The argument of "searchResultDefaultPage": {"keyword", "pSrc"} and a serial
// number of its own, so that two searches are never the same page (a
// confirmed search always opens a result page).

#include "route/route_control_manager.h"

namespace SearchRoute {
RouteArgs args(const QString& keyword, const QString& pSrc);
QString keyword(const QVariant& routeArgs);
QString pSrc(const QVariant& routeArgs);
}  // namespace SearchRoute
