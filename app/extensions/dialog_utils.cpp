/*
 * Keeps three pieces of App-thread state: the top route's name, a guarded pointer to the home
 * window's body, and the host's list of dialog entries that DialogViews exposes to QML as rows.
 * showSafeDialog checks the body and the top route, builds an Entry with its own completion and
 * hands it to open(), then waits on that completion. close() finds the newest open entry of a
 * name, restores the route below it, either marks the row leaving or removes it, and then fires
 * the completion. viewLeft() later removes a leaving row once its view reports gone.
 */
#include "extensions/dialog_utils.h"

#include <QPointer>
#include <QQuickItem>

#include <QCoroSignal>
#include <algorithm>
#include <utility>

namespace {
// A function-local static gives one shared name that starts empty and is created on first use.
QString& topRouteName() {
  static QString name = QStringLiteral("");
  return name;
}
}  // namespace

namespace TopRoute {

QString name() {
  return topRouteName();
}

void set(const QString& name) {
  topRouteName() = name;
}

}  // namespace TopRoute

namespace DialogBody {

namespace {
// QPointer makes item() answer nullptr once the body item is destroyed, without any caller having
// to clear it.
QPointer<QQuickItem>& body() {
  static QPointer<QQuickItem> item;
  return item;
}
}  // namespace

QQuickItem* item() {
  return body().data();
}

void set(QQuickItem* item) {
  body() = item;
}

}  // namespace DialogBody

// The rows of SafeDialogHost::views.
class DialogViews : public QAbstractListModel {
 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    SourceRole,
    PropertiesRole,
    LeavingRole,
    ExitAfterViewRole,
    ViewIdRole,
  };
  explicit DialogViews(SafeDialogHost* host) : QAbstractListModel(host), m_host(host) {}
  int rowCount(const QModelIndex& parent) const override {
    // The model is flat, so any valid parent has no child rows.
    return parent.isValid() ? 0 : int(m_host->m_entries.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // An invalid or out-of-range index answers an empty QVariant.
    if (!index.isValid() || index.row() >= m_host->m_entries.size()) return {};
    const SafeDialogHost::Entry& e = m_host->m_entries[index.row()];
    switch (role) {
      case NameRole:
        return e.name;
      case SourceRole:
        return e.source;
      case PropertiesRole:
        return e.properties;
      case LeavingRole:
        return e.leaving;
      case ExitAfterViewRole:
        return e.exit == DialogExit::afterView;
      case ViewIdRole:
        return e.viewId;
      default:
        return {};
    }
  }
  QHash<int, QByteArray> roleNames() const override {
    return {{NameRole, "name"},
            {SourceRole, "source"},
            {PropertiesRole, "properties"},
            {LeavingRole, "leaving"},
            {ExitAfterViewRole, "exitAfterView"},
            {ViewIdRole, "viewId"}};
  }
  // These helpers wrap begin/end pairs; the host calls them around each change to m_entries so
  // views see a consistent row count.
  void inserting(int row) { beginInsertRows({}, row, row); }
  void inserted() { endInsertRows(); }
  void removing(int row) { beginRemoveRows({}, row, row); }
  void removed() { endRemoveRows(); }
  // Only the leaving role is announced, because close() changes nothing else in a row it keeps.
  void changed(int row) { Q_EMIT dataChanged(index(row), index(row), {LeavingRole}); }

 private:
  SafeDialogHost* m_host;
};

SafeDialogHost::SafeDialogHost() : m_views(new DialogViews(this)) {}

SafeDialogHost* SafeDialogHost::instance() {
  // Created on first call and never deleted, so it lives for the rest of the process.
  static SafeDialogHost* host = new SafeDialogHost();
  return host;
}

QVariantList SafeDialogHost::dialogs() const {
  QVariantList out;
  // Leaving entries are skipped, so dialogs lists only dialogs that are still open, while views
  // still has their rows.
  for (const Entry& e : m_entries)
    if (!e.leaving)
      out << QVariantMap{{"name", e.name}, {"source", e.source}, {"properties", e.properties}};
  return out;
}

QAbstractListModel* SafeDialogHost::views() const {
  return m_views;
}

bool SafeDialogHost::isOpen(const QString& name) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [&](const Entry& e) { return !e.leaving && e.name == name; });
}

void SafeDialogHost::open(Entry entry) {
  // routeBelow is read before TopRoute::set, so close() can restore it; for example, with top
  // "home", opening "login" stores "home" and makes "login" the top.
  entry.routeBelow = TopRoute::name();
  // Ids grow 1, 2, 3 and are never reused, so viewLeft can find a row even after rows below it
  // have been removed.
  entry.viewId = m_nextViewId++;
  TopRoute::set(entry.name);
  const int row = int(m_entries.size());
  m_views->inserting(row);
  m_entries.append(std::move(entry));
  m_views->inserted();
  Q_EMIT dialogsChanged();
}

void SafeDialogHost::takeDown(qsizetype row) {
  m_views->removing(int(row));
  m_entries.removeAt(row);
  m_views->removed();
}

void SafeDialogHost::close(const QString& name, const QVariant& result) {
  // The search runs from the top, so the newest dialog of that name closes, and entries already
  // leaving are passed over.
  for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
    Entry& e = m_entries[i];
    if (e.leaving || e.name != name) continue;
    // The route is restored only when this dialog is the top route.
    if (TopRoute::name() == e.name) TopRoute::set(e.routeBelow);
    // The completion is taken out of the entry so it can fire only once.
    DialogCompletion* completion = std::exchange(e.completion, nullptr);
    if (e.exit == DialogExit::afterView) {
      e.leaving = true;
      m_views->changed(int(i));
    } else {
      takeDown(i);
    }
    Q_EMIT dialogsChanged();
    Q_EMIT closed(name, result);
    // The completion fires last, after the list, the route and both signals have changed, and is
    // then deleted on the event loop.
    if (completion) {
      Q_EMIT completion->finished(result);
      completion->deleteLater();
    }
    // At most one dialog closes per call; a name with no open dialog does nothing.
    return;
  }
}

void SafeDialogHost::viewLeft(int viewId) {
  // Views report from their own handlers (even while being made): the row
  // goes once they have returned.
  QMetaObject::invokeMethod(
      this,
      [this, viewId] {
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
          if (m_entries[i].viewId != viewId) continue;
          // A view that reports gone while its dialog is still open leaves its row in place.
          if (m_entries[i].leaving) takeDown(i);
          return;
        }
      },
      Qt::QueuedConnection);
}

QCoro::Task<QVariant> showSafeDialog(QString routeName, QUrl view, QVariantMap properties,
                                     DialogExit exit, std::unique_ptr<QObject> viewModel) {
  // Nothing is created in this case; the view model is dropped together with the coroutine's
  // parameters.
  if (!DialogBody::item() || TopRoute::name() == routeName) co_return QVariant(false);
  SafeDialogHost* host = SafeDialogHost::instance();
  auto* completion = new DialogCompletion();
  SafeDialogHost::Entry entry;
  entry.name = routeName;
  entry.source = view;
  entry.properties = properties;
  entry.completion = completion;
  entry.exit = exit;
  // The view may still read its model while it is taken down.
  entry.viewModel = std::shared_ptr<QObject>(viewModel.release(), [](QObject* model) {
    // Deletion goes through deleteLater, and a null model is tolerated.
    if (model) model->deleteLater();
  });
  host->open(std::move(entry));
  // Suspends until close() fires this dialog's own completion; the signal's argument becomes the
  // answer.
  const QVariant result = co_await qCoro(completion, &DialogCompletion::finished);
  co_return result;
}
