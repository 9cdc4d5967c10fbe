#include "pages/disc/disc_context.h"

#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/home_state_model.h"
#include "models/music_model.h"
#include "models/provider_store.h"
#include "route/page_routers.h"
#include "widget/future_loading_dialog.h"

DiscContext DiscContext::app() {
  DiscContext c;
  c.history = RouteControlManager::instance();
  c.curPageName = [] { return RouteControlManager::instance()->curPageName(); };
  c.menuIndex = [] { return Store::homeStateModel ? Store::homeStateModel->index() : -1; };
  c.play = [](SongListPtr list, int pos) {
    if (!Store::musicModel) {
      LRLog::logError(QStringLiteral("discover"), QStringLiteral("play"),
                      QStringLiteral("no music model"));
      return;
    }
    GuardedZone::guarded(Store::musicModel->play(std::move(list), pos));
  };
  c.underLoading = [](CatalogueRequest r) { return FutureLoadingDialog::show(std::move(r)); };
  c.push = [](const QString& route, const RouteArgs& args) { pushInnerNamed(route, args); };
  return c;
}

bool DiscContext::onDiscover() const {
  return (curPageName && curPageName() == QLatin1String("discoverPage")) ||
         (menuIndex && menuIndex() == 1);
}
