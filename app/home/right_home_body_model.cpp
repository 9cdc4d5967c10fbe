#include "home/right_home_body_model.h"

#include "models/home_state_model.h"
#include "route/lazy_page.h"
#include "route/route_control_manager.h"

RightHomeBodyModel::RightHomeBodyModel(HomeStateModel* home, RouteControlManager* history,
                                       QObject* parent)
    : QObject(parent), m_home(home), m_history(history) {
  syncPages();
  connect(m_home, &HomeStateModel::changed, this, &RightHomeBodyModel::syncPages);
}

void RightHomeBodyModel::syncPages() {
  for (const LeftMenuItem& e : m_home->menuItems()) {
    if (m_pages.contains(e.routeName)) continue;
    auto* p = new LazyPage(e.routeName, m_history, this);
    connect(p, &LazyPage::builtChanged, this, &RightHomeBodyModel::builtPagesChanged);
    m_pages.insert(e.routeName, p);
    if (p->built()) emit builtPagesChanged();
  }
}

QStringList RightHomeBodyModel::builtPages() const {
  QStringList out;
  for (auto it = m_pages.cbegin(); it != m_pages.cend(); ++it)
    if (it.value()->built()) out.append(it.key());
  out.sort();
  return out;
}

QVariantList RightHomeBodyModel::pages() const {
  QVariantList out;
  for (const char* route : {"recommendPage", "discoverPage", "likeMusicPage", "recentPlayPage",
                            "purchasedMusicPage", "collectAlbumPage"})
    if (auto e = HomeStateModel::entry(QString::fromLatin1(route))) out.append(e->toMap());
  return out;
}

bool RightHomeBodyModel::isBuilt(const QString& routeName) const {
  const LazyPage* p = m_pages.value(routeName);
  return p && p->built();
}

void RightHomeBodyModel::firstFrameCallBack() {
  if (m_firstFrameDone) return;
  m_firstFrameDone = true;
  m_history->pushAction(RouteAction::tab(QStringLiteral("recommendPage")));
}
