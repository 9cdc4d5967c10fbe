/*
 * Keeps the back/forward history as a list of tab and page actions with a current index, and
 * replays entries through the installed hooks. Navigator reports arrive as pushAction, popAction
 * and removeAction. back and forward set a flag before calling the navigator hook, so the
 * navigator's resulting report is dropped once instead of recorded. refreshHomeRoute then brings
 * the left-menu selection and the lyric theme state in line with the current entry.
 */
#include "route/route_control_manager.h"

#include <QDebug>
#include <QTimer>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"

bool RouteArgs::operator==(const RouteArgs& o) const {
  // Song lists compare by isSame and need both sides present, and artists compare by optional
  // equality. Otherwise the plain QVariant values decide, so two empty args are equal.
  if (songList || o.songList) return songList && o.songList && songList->isSame(*o.songList);
  if (artist || o.artist) return artist == o.artist;
  return value == o.value;
}

RouteAction RouteAction::page(const QString& name, RouteArgs args, QObject* navigator) {
  RouteAction a;
  a.type = RouteActionType::page;
  a.name = name;
  // A null name marks an unnamed route; an empty but non-null name still counts as named.
  a.hasName = !name.isNull();
  a.args = std::move(args);
  a.navigator = navigator;
  return a;
}

RouteAction RouteAction::tab(const QString& name) {
  RouteAction a;
  a.type = RouteActionType::tab;
  a.name = name;
  return a;
}

QString RouteAction::text() const {
  return (type == RouteActionType::page ? QStringLiteral("[route]page, name=")
                                        : QStringLiteral("[route]tab, name=")) +
         name;
}

namespace {
bool ignoredPage(const RouteAction& a) {
  // Unnamed page routes and the root "/" route never touch the history, whether pushed, popped or
  // removed.
  return a.type == RouteActionType::page && (!a.hasName || a.name == QStringLiteral("/"));
}
}  // namespace

QString RouteControlManager::nameAt(int index) const {
  if (index < 0 || index >= m_actions.size()) return QStringLiteral("");
  return m_actions[index].hasName ? m_actions[index].name : QStringLiteral("");
}

void RouteControlManager::clampIndex() {
  m_currentIndex = std::clamp(m_currentIndex, -1, maxActionIndex());
}

void RouteControlManager::pushAction(const RouteAction& action) {
  if (ignoredPage(action)) return;
  // A push during forward (or during back) is the navigator replaying an existing entry, so the
  // flags are cleared and nothing is recorded.
  if (m_forwardFlag || m_backFlag) {
    m_forwardFlag = m_backFlag = false;
    return;
  }
  // Pushing after going back drops the forward entries: actions [A, X, Y] at index 1, plus a push
  // of Z, give [A, X, Z] at index 2.
  if (m_currentIndex < maxActionIndex()) m_actions = m_actions.mid(0, m_currentIndex + 1);
  // A tab push also drops every page entry, so only tabs remain before the new tab.
  if (action.type == RouteActionType::tab)
    m_actions.removeIf([](const RouteAction& a) { return a.type == RouteActionType::page; });
  m_actions.append(action);
  m_currentIndex = maxActionIndex();
  // The refresh and the changed signal run on a later event-loop pass, while the printout below
  // runs at once.
  QTimer::singleShot(0, this, [this] {
    refreshHomeRoute();
    emit changed();
  });
  qDebug().noquote() << printRoutesDetail();
}

void RouteControlManager::popAction(const RouteAction& action) {
  if (ignoredPage(action)) return;
  if (m_backFlag) {
    m_backFlag = false;
    return;
  }
  if (!m_actions.isEmpty()) {
    // Searches down from the current entry for the newest page of that name and moves the index
    // just below it. For [A, X, Y] at index 2, popping Y gives index 1, and Y stays available for
    // forward.
    for (int i = std::min(m_currentIndex, maxActionIndex()); i >= 0; --i) {
      const RouteAction& a = m_actions[i];
      if (a.type == RouteActionType::page && a.name == action.name) {
        m_currentIndex = i - 1;
        break;
      }
    }
    // A pop that matches no entry leaves the index where it was.
    clampIndex();
    emit changed();
  }
  qDebug().noquote() << printRoutesDetail();
  refreshHomeRoute();
}

void RouteControlManager::removeAction(const RouteAction& action) {
  if (ignoredPage(action) || m_actions.isEmpty()) return;
  // Every page of that name at or below the current index is deleted, and the index drops by one
  // per deletion, clamped to -1 and the last index.
  for (int i = std::min(m_currentIndex, maxActionIndex()); i >= 0; --i) {
    const RouteAction& a = m_actions[i];
    if (a.type == RouteActionType::page && a.name == action.name) {
      m_actions.removeAt(i);
      --m_currentIndex;
      clampIndex();
      emit changed();
    }
  }
}

void RouteControlManager::back() {
  // Index 0 cannot go back, so the bottom entry is as far back as the history reaches.
  if (!canBack()) return;
  m_backFlag = true;
  const RouteAction entry = m_actions[m_currentIndex];
  --m_currentIndex;
  if (entry.type == RouteActionType::page) {
    if (m_hooks.popNavigator) m_hooks.popNavigator(entry.navigator);
  } else {
    // A tab has no navigator report to drop, so the flag is cleared at once; refreshHomeRoute
    // below selects the menu from the new current entry.
    m_backFlag = false;
  }
  refreshHomeRoute();
  emit changed();
  qDebug().noquote() << printRoutesDetail();
}

void RouteControlManager::forward() {
  if (!canForward()) return;
  // Set before the hook so that the navigator's push report reaches pushAction as a replay and is
  // not recorded.
  m_forwardFlag = true;
  ++m_currentIndex;
  const RouteAction entry = m_actions[m_currentIndex];
  if (entry.type == RouteActionType::page) {
    if (m_hooks.pushNavigator) m_hooks.pushNavigator(entry.navigator, entry.name, entry.args);
  } else {
    // Searching forwards from a tab entry returns that entry itself.
    const RouteAction tab = findNearestTabAction(m_currentIndex, true);
    if (m_hooks.setSelectedName) m_hooks.setSelectedName(tab.name);
    m_forwardFlag = false;
  }
  emit changed();
  qDebug().noquote() << printRoutesDetail();
  refreshHomeRoute();
}

RouteAction RouteControlManager::findNearestTabAction(int index, bool forwards) const {
  // Indexes past the end, and searches that find no tab, fall back to the recommendPage tab. The
  // backward loop stops at index 1, so a tab at index 0 is never returned: a current tab at index
  // 0 selects recommendPage.
  if (index >= m_actions.size()) return RouteAction::tab(QStringLiteral("recommendPage"));
  if (forwards) {
    for (int i = std::max(index, 0); i < m_actions.size(); ++i)
      if (m_actions[i].type == RouteActionType::tab) return m_actions[i];
  } else {
    for (int i = index; i >= 1; --i)
      if (m_actions[i].type == RouteActionType::tab) return m_actions[i];
  }
  return RouteAction::tab(QStringLiteral("recommendPage"));
}

void RouteControlManager::refreshHomeRoute() {
  if (m_currentIndex >= 0 && m_currentIndex < m_actions.size()) {
    const RouteAction& entry = m_actions[m_currentIndex];
    if (entry.type == RouteActionType::page) {
      // A personal playlist page selects its list in the left menu; other page entries leave the
      // selection unchanged.
      if (entry.name == QStringLiteral("mySelfPlaylistPage") && entry.args.songList &&
          m_hooks.setSelectedPlayListId)
        m_hooks.setSelectedPlayListId(entry.args.songList->id);
    } else {
      const RouteAction tab = findNearestTabAction(m_currentIndex, false);
      if (m_hooks.setSelectedPlayListId) m_hooks.setSelectedPlayListId(-1);
      if (m_hooks.setSelectedName) m_hooks.setSelectedName(tab.name);
    }
  }
  // m_lyricFlag holds the lyric state from the last refresh. The event fires whenever the old or
  // the new state is lyric, and is skipped only when both are not.
  if (m_lyricFlag || isCurrentLyricPage()) {
    m_lyricFlag = isCurrentLyricPage();
    eventBus().fire(ThemeChangeEvent{});
  }
}

bool RouteControlManager::isSamePage(const QString& name, const RouteArgs& args) const {
  if (m_currentIndex < 0 || m_currentIndex >= m_actions.size()) return false;
  const RouteAction& e = m_actions[m_currentIndex];
  // A tab entry matches by name alone, whatever args are given.
  if (e.type == RouteActionType::tab) return e.name == name;
  return e.hasName && e.name == name && e.args == args;
}

bool RouteControlManager::isCurrentLyricPage() const {
  return curPageName() == QStringLiteral("recommendPage") ||
         (m_hooks.homePageIndex && m_hooks.homePageIndex() == 1);
}

QString RouteControlManager::printRoutesDetail() const {
  QString out = QStringLiteral("====================[route]length=") +
                QString::number(m_actions.size()) + QStringLiteral(",current=") +
                QString::number(m_currentIndex);
  // Lists the newest entry first, with an arrow on the current one.
  for (int i = maxActionIndex(); i >= 0; --i)
    out += QStringLiteral("\n") +
           (i == m_currentIndex ? QStringLiteral("-->") : QStringLiteral("---")) +
           m_actions[i].text();
  return out;
}
