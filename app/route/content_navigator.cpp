/*
 * Keeps the content area's route stack as a list model for the views. Rows below the stack size
 * are the live routes, with the home body always at row 0. The rows after them are routes popped
 * with a transition; they stay until their view calls finishLeaving. push, pop, popUntil, remove
 * and closePage change the stack, refresh roles through announceRows, then report to
 * CustomNavigatorObserver. The observer records named routes that are not dialogs in
 * RouteControlManager and keeps TopRoute's name current. installAsContentNavigator makes this
 * instance the one current() returns and the target of PageRouters' pushes.
 */
#include "route/content_navigator.h"

#include <QtDebug>

#include "data/song_list.h"
#include "extensions/dialog_utils.h"

namespace {
// Null until installAsContentNavigator runs.
ContentNavigator* gNavigator = nullptr;
const QString kHomeBody = QStringLiteral("homeBodyPlacePage");
}  // namespace

// Reads the name the observer last set, not the stack itself.
QString NavigatorState::currentRouteName() {
  return TopRoute::name();
}

// ------------------------------------------------------------------ observer

RouteControlManager* CustomNavigatorObserver::history() const {
  // The history given at construction, or the shared instance when none was given.
  return m_history ? m_history : RouteControlManager::instance();
}

bool CustomNavigatorObserver::passesNameTest(const NavRoute& route) {
  // The test is case-sensitive: "my_dialog" is kept out of history, while "loginDialog" is
  // recorded.
  return route.hasName && !route.name.isNull() && !route.name.contains(QLatin1String("dialog"));
}

void CustomNavigatorObserver::didPush(const NavRoute& route, const NavRoute*) {
  // TopRoute follows every push, dialog routes included; a route without a name sets an empty
  // string.
  TopRoute::set(route.hasName ? route.name : QString(""));
  if (passesNameTest(route))
    history()->pushAction(RouteAction::page(route.name, route.args, route.navigator));
}

void CustomNavigatorObserver::didPop(const NavRoute& route, const NavRoute* previous) {
  // History is updated before TopRoute moves to the previous route, or to an empty string when
  // there is none.
  if (passesNameTest(route))
    history()->popAction(RouteAction::page(route.name, route.args, route.navigator));
  TopRoute::set(previous && previous->hasName ? previous->name : QString(""));
}

void CustomNavigatorObserver::didRemove(const NavRoute& route, const NavRoute* previous) {
  if (passesNameTest(route))
    history()->removeAction(RouteAction::page(route.name, route.args, route.navigator));
  TopRoute::set(previous && previous->hasName ? previous->name : QString(""));
  qInfo().noquote() << "[route]remove";
}

void CustomNavigatorObserver::didStartUserGesture() {
  qInfo().noquote() << "[route]start User Gesture";
}

void CustomNavigatorObserver::didStopUserGesture() {
  qInfo().noquote() << "[route]stop User Gesture";
}

// ----------------------------------------------------------------- navigator

ContentNavigator::ContentNavigator(std::function<QString(const QString&)> resolve,
                                   RouteControlManager* history, QObject* parent)
    : QAbstractListModel(parent), m_resolve(std::move(resolve)), m_observer(history) {
  // The initial route is shown without a report to the observer, as the
  // home body is the navigator's start, not a navigation.
  m_stack.append(makeEntry(kHomeBody, {}));
}

ContentNavigator* ContentNavigator::current() {
  return gNavigator;
}

ContentNavigator::Entry ContentNavigator::makeEntry(const QString& name, const RouteArgs& args) {
  Entry e;
  // Ids grow for each new entry, so finishLeaving can still find an entry after rows shift.
  e.id = m_nextId++;
  e.route.name = name;
  e.route.hasName = !name.isNull();
  e.route.args = args;
  e.route.navigator = const_cast<ContentNavigator*>(this);
  e.page = PageRouters::generateRoute(name, args);
  // A source is looked up only for a route with a page type and a resolver. Without a source, an
  // entry has no view unless it has text or is the home body.
  if (!e.page.page.isEmpty() && m_resolve) e.source = m_resolve(e.page.page);
  if (!e.page.page.isEmpty() && e.source.isEmpty())
    qInfo().noquote() << "[route]page not built yet:" << e.page.page << "for" << name;
  return e;
}

int ContentNavigator::rowCount(const QModelIndex& parent) const {
  // With 3 stack entries and 1 leaving entry there are 4 rows, and row 3 is the leaving one.
  return parent.isValid() ? 0 : int(m_stack.size() + m_leaving.size());
}

const ContentNavigator::Entry& ContentNavigator::rowEntry(int row) const {
  return row < m_stack.size() ? m_stack[row] : m_leaving[row - m_stack.size()];
}

QVariant ContentNavigator::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Entry& e = rowEntry(index.row());
  const bool leaving = index.row() >= m_stack.size();
  switch (role) {
    case NameRole:
      return e.route.name;
    case SourceRole:
      return e.source;
    case PageTypeRole:
      return e.page.page;
    case WrapperRole:
      return int(e.page.wrapper);
    case TextRole:
      return e.page.text;
    case ParentNameRole:
      return e.page.parentLabel;
    case PageNameRole:
      return e.page.nameLabel;
    case ArgsRole:
      // A page takes its list or artist as the opaque value the views pass on.
      if (e.route.args.songList) return QVariant::fromValue(e.route.args.songList);
      if (e.route.args.artist) return QVariant::fromValue(*e.route.args.artist);
      return e.route.args.value;
    case IsTopRole:
      // Only the last stack row; a leaving row never is.
      return index.row() == m_stack.size() - 1;
    case ShownRole:
      // Leaving rows stay shown so their exit transition can play.
      return leaving || drawn(index.row());
    case TransitionRole:
      return int(e.page.transition);
    case LeavingRole:
      return leaving;
    case EntryIdRole:
      return e.id;
    case InputRole:
      // Only the row picked by shownRow takes input.
      return index.row() == shownRow();
    default:
      return {};
  }
}

QHash<int, QByteArray> ContentNavigator::roleNames() const {
  return {{NameRole, "routeName"},        {SourceRole, "source"},
          {PageTypeRole, "pageType"},     {WrapperRole, "wrapper"},
          {TextRole, "routeText"},        {ParentNameRole, "parentName"},
          {PageNameRole, "pageName"},     {ArgsRole, "routeArgs"},
          {IsTopRole, "isTop"},           {ShownRole, "shown"},
          {TransitionRole, "transition"}, {LeavingRole, "leaving"},
          {EntryIdRole, "entryId"},       {InputRole, "input"}};
}

bool ContentNavigator::hasView(const Entry& e) {
  return !e.source.isEmpty() || !e.page.text.isEmpty() || e.route.name == kHomeBody;
}

int ContentNavigator::shownRow() const {
  // Stops above row 0, so the home body is returned when no higher row has a view. For [home, A
  // with a source, B with neither] the result is 1.
  for (int i = int(m_stack.size()) - 1; i > 0; --i)
    if (hasView(m_stack[i])) return i;
  return 0;
}

bool ContentNavigator::drawn(int stackRow) const {
  // For [home, A opaque with a view, B not opaque with a view], top is 2. Row 1 is drawn because B
  // does not hide it; row 0 is not, because A is opaque. Rows without a view neither hide others
  // nor are drawn.
  const int top = shownRow();
  if (stackRow > top) return false;
  // Down from the shown route, each page that is not opaque lets the next
  // one with a view be seen.
  for (int i = top; i > stackRow; --i)
    if (hasView(m_stack[i]) && m_stack[i].page.opaque) return false;
  return hasView(m_stack[stackRow]);
}

void ContentNavigator::announceRows() {
  // Every row is refreshed, because top, shown and input depend on the whole stack.
  if (rowCount() > 0)
    emit dataChanged(index(0), index(rowCount() - 1),
                     {IsTopRole, ShownRole, LeavingRole, InputRole});
  emit depthChanged();
}

QString ContentNavigator::topName() const {
  return m_stack.isEmpty() ? QString() : m_stack.last().route.name;
}

void ContentNavigator::push(const QString& name, const RouteArgs& args) {
  // Row 0 always holds the home body, so row is at least 1 and there is always a previous route.
  const int row = int(m_stack.size());
  beginInsertRows({}, row, row);
  m_stack.append(makeEntry(name, args));
  endInsertRows();
  if (row > 0) announceRows();
  // The observer is told after the model holds the row.
  m_observer.didPush(m_stack[row].route, row > 0 ? &m_stack[row - 1].route : nullptr);
}

bool ContentNavigator::pop() {
  // The home body is never popped.
  if (m_stack.size() <= 1) return false;
  const int row = int(m_stack.size()) - 1;
  // Only an entry with both a transition and a view leaves with an animation.
  if (m_stack.last().page.transition != PageRoute::Transition::none && hasView(m_stack.last())) {
    // Its row stays where it is, now the first of the leaving ones.
    m_leaving.prepend(m_stack.takeLast());
    // The row count does not change, so no removal is signalled; the roles are refreshed and
    // LeavingRole turns true for that row.
    announceRows();
    m_observer.didPop(m_leaving.first().route, &m_stack.last().route);
    return true;
  }
  // Otherwise the row is removed at once.
  beginRemoveRows({}, row, row);
  const Entry gone = m_stack.takeLast();
  endRemoveRows();
  announceRows();
  m_observer.didPop(gone.route, &m_stack.last().route);
  return true;
}

void ContentNavigator::finishLeaving(int entryId) {
  // Views report from their own handlers (even while being made): the row
  // goes once they have returned.
  QPointer<ContentNavigator> self(this);
  // Queued, so the removal runs after the view's handler has returned. The guard skips it if the
  // navigator is gone, and an id not in the leaving list, such as one reported twice, is ignored.
  QMetaObject::invokeMethod(
      this,
      [self, entryId] {
        if (!self) return;
        for (int j = 0; j < self->m_leaving.size(); ++j) {
          if (self->m_leaving[j].id != entryId) continue;
          // The row is computed when the removal runs, because the stack may have changed since
          // the call.
          const int row = int(self->m_stack.size()) + j;
          self->beginRemoveRows({}, row, row);
          self->m_leaving.removeAt(j);
          self->endRemoveRows();
          return;
        }
      },
      Qt::QueuedConnection);
}

// Pops until the top's name matches or only the home body is left, which is where it ends when
// name is not on the stack. Each animated pop adds a leaving row.
void ContentNavigator::popUntil(const QString& name) {
  while (m_stack.size() > 1 && m_stack.last().route.name != name) pop();
}

bool ContentNavigator::remove(const QString& name) {
  // Finds the topmost match from row 1 up and removes it without animation, even when it is the
  // top, unlike closePage.
  for (int i = int(m_stack.size()) - 1; i >= 1; --i) {
    if (m_stack[i].route.name != name) continue;
    beginRemoveRows({}, i, i);
    const Entry gone = m_stack.takeAt(i);
    endRemoveRows();
    announceRows();
    // The previous route reported is the one that was below the removed row.
    m_observer.didRemove(gone.route, &m_stack[i - 1].route);
    return true;
  }
  return false;
}

bool ContentNavigator::closePage(const QString& name, const QVariant& routeArgs) {
  // A routeArgs that does not hold a song list gives a null pointer, and then the name alone
  // decides the match.
  const SongListPtr list = routeArgs.value<SongListPtr>();
  for (int i = int(m_stack.size()) - 1; i >= 1; --i) {
    const NavRoute& r = m_stack[i].route;
    if (r.name != name || (list && r.args.songList != list)) continue;
    // A match at the top goes through pop, so it may animate.
    if (i == m_stack.size() - 1) return pop();
    beginRemoveRows({}, i, i);
    const Entry gone = m_stack.takeAt(i);
    endRemoveRows();
    announceRows();
    m_observer.didRemove(gone.route, &m_stack[i - 1].route);
    return true;
  }
  return false;
}

void ContentNavigator::installAsContentNavigator() {
  // Replaces any navigator installed before; current() returns this one from now on.
  gNavigator = this;
  QPointer<ContentNavigator> self(this);
  // The pusher holds a guarded pointer, so after this navigator is deleted, pushes do nothing.
  PageRouters::setContentPusher([self](const QString& name, const RouteArgs& args) {
    if (self) self->push(name, args);
  });
}
