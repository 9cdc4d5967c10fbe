/*
 * Builds and reads the search result route's argument map; each map built carries its own serial
 * number.
 */
#include "pages/search/search_route.h"

#include <QVariantMap>

namespace SearchRoute {

RouteArgs args(const QString& keyword, const QString& pSrc) {
  // Process-wide counter: the first search gets serial 1, the next 2, and so on.
  static qint64 serial = 0;
  RouteArgs a;
  a.value = QVariantMap{{"keyword", keyword}, {"pSrc", pSrc}, {"serial", ++serial}};
  return a;
}

QString keyword(const QVariant& routeArgs) {
  return routeArgs.toMap().value(QStringLiteral("keyword")).toString();
}

QString pSrc(const QVariant& routeArgs) {
  return routeArgs.toMap().value(QStringLiteral("pSrc")).toString();
}

}  // namespace SearchRoute
