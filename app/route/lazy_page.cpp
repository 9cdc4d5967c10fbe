/*
 * Each page decides once whether it is built: at construction from the history's current page
 * name, or else by listening to history changes until that name is current, then disconnecting for
 * good.
 */
#include "route/lazy_page.h"

#include "route/route_control_manager.h"

LazyPage::LazyPage(QString routeName, RouteControlManager* history, QObject* parent)
    : QObject(parent), m_routeName(std::move(routeName)), m_history(history) {
  m_built = m_history->curPageName() == m_routeName;
  if (!m_built) {
    m_listener = connect(m_history, &RouteControlManager::changed, this, [this] {
      if (m_built || m_history->curPageName() != m_routeName) return;
      m_built = true;
      disconnect(m_listener);
      emit builtChanged();
    });
  }
}

LazyPage::~LazyPage() {
  disconnect(m_listener);
}
