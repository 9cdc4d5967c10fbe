#include "extensions/dialog_utils.h"

#include <QPointer>
#include <QQuickItem>

#include <QCoroSignal>
#include <algorithm>

namespace {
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

SafeDialogHost* SafeDialogHost::instance() {
  static SafeDialogHost* host = new SafeDialogHost();
  return host;
}

QVariantList SafeDialogHost::dialogs() const {
  QVariantList out;
  for (const Entry& e : m_entries)
    out << QVariantMap{{"name", e.name}, {"source", e.source}, {"properties", e.properties}};
  return out;
}

bool SafeDialogHost::isOpen(const QString& name) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [&](const Entry& e) { return e.name == name; });
}

void SafeDialogHost::open(Entry entry) {
  entry.routeBelow = TopRoute::name();
  TopRoute::set(entry.name);
  m_entries.append(std::move(entry));
  Q_EMIT dialogsChanged();
}

void SafeDialogHost::close(const QString& name, const QVariant& result) {
  for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
    if (m_entries[i].name != name) continue;
    const Entry e = m_entries.takeAt(i);
    if (TopRoute::name() == e.name) TopRoute::set(e.routeBelow);
    Q_EMIT dialogsChanged();
    Q_EMIT closed(name, result);
    if (e.completion) {
      Q_EMIT e.completion->finished(result);
      e.completion->deleteLater();
    }
    return;
  }
}

QCoro::Task<QVariant> showSafeDialog(QString routeName, QUrl view, QVariantMap properties) {
  if (!DialogBody::item() || TopRoute::name() == routeName) co_return QVariant(false);
  SafeDialogHost* host = SafeDialogHost::instance();
  auto* completion = new DialogCompletion();
  host->open(SafeDialogHost::Entry{routeName, view, properties, QString(), completion});
  const QVariant result = co_await qCoro(completion, &DialogCompletion::finished);
  co_return result;
}
