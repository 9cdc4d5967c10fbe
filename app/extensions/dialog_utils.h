#pragma once

// Dialogs over the home window's body that are never stacked twice.
//
// showSafeDialog(name, view) answers false at once when the home window's
// body is not shown (DialogBody, GlobalConfig::rootContext) or when the top route already
// has that name; otherwise it shows the view as a dialog route of that name
// and answers the dialog's result when the dialog closes.
//
// The top route's name is what the home window's navigator observer records
// for its navigators (TopRoute::set on every push, pop and removal; "" when
// there is none). A dialog shown here is itself a route of that name: it
// becomes the top route while it is open and the name before it returns when
// it closes.
//
// The dialog layer of the home window (QML) binds to SafeDialogHost: it shows
// every entry of `dialogs` (route name, view URL, properties) over the body,
// unconstrained in size, and reports the end of each through close().
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

class QQuickItem;

namespace TopRoute {
QString name();
void set(const QString& name);
}  // namespace TopRoute

// The home window's body that dialogs are shown over, or nullptr when it is
// not shown (also once the item is destroyed). GlobalConfig keeps it here:
// setHomeBodyItem sets it and rootContext reads it.
namespace DialogBody {
QQuickItem* item();
void set(QQuickItem* item);
}  // namespace DialogBody

// The end of one open dialog: finished(result) once, when it closes. Each
// dialog has its own, so that a waiter never sees another dialog's end.
class DialogCompletion : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void finished(const QVariant& result);
};

class SafeDialogHost : public QObject {
  Q_OBJECT
  // Each entry: {"name": text, "source": URL, "properties": map}, bottom
  // first.
  Q_PROPERTY(QVariantList dialogs READ dialogs NOTIFY dialogsChanged)
 public:
  static SafeDialogHost* instance();

  QVariantList dialogs() const;
  // Whether a dialog of that name is open.
  bool isOpen(const QString& name) const;
  // Ends the open dialog of that name with its result (the dialog view
  // calls it when it closes itself, "null" results included).
  Q_INVOKABLE void close(const QString& name, const QVariant& result = QVariant());

 Q_SIGNALS:
  void dialogsChanged();
  void closed(const QString& name, const QVariant& result);

 private:
  friend QCoro::Task<QVariant> showSafeDialog(QString, QUrl, QVariantMap);
  struct Entry {
    QString name;
    QUrl source;
    QVariantMap properties;
    QString routeBelow;  // the top route's name before this dialog
    DialogCompletion* completion = nullptr;
  };
  void open(Entry entry);
  QList<Entry> m_entries;
};

// False (a bool) when nothing was shown, else the dialog's result.
QCoro::Task<QVariant> showSafeDialog(QString routeName, QUrl view, QVariantMap properties = {});
