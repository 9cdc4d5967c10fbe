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
// every row of `views` (route name, view URL, properties) over the body,
// unconstrained in size, and reports the end of each through close(). A
// dialog shown with DialogExit::afterView leaves in a transition of its
// view: when it closes, its route ends at once (the top route's name returns,
// its waiter resumes), while its view stays, told `leaving`, until it
// reports `gone` (viewLeft). Such a view declares `property bool leaving`
// and `signal gone()`. The view's model that showSafeDialog was given lives
// as long as the view.
//
// Thread rule: App thread only.

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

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

// How the view of a dialog goes when the dialog closes.
enum class DialogExit {
  immediate,  // the view is taken down with the route
  afterView,  // the view plays its exit and reports `gone`
};

class SafeDialogHost : public QObject {
  Q_OBJECT
  // The open dialogs, each {"name": text, "source": URL, "properties": map},
  // bottom first (views still leaving are not among them).
  Q_PROPERTY(QVariantList dialogs READ dialogs NOTIFY dialogsChanged)
  // The dialog views to show, bottom first: roles name, source, properties,
  // leaving, exitAfterView and viewId. A view keeps its row (and its
  // delegate) while other dialogs open and close.
  Q_PROPERTY(QAbstractListModel* views READ views CONSTANT)
 public:
  static SafeDialogHost* instance();

  QVariantList dialogs() const;
  QAbstractListModel* views() const;
  // Whether a dialog of that name is open.
  bool isOpen(const QString& name) const;
  // Ends the open dialog of that name with its result (the dialog view
  // calls it when it closes itself, "null" results included).
  Q_INVOKABLE void close(const QString& name, const QVariant& result = QVariant());
  // The view of a leaving dialog has played its exit: it is taken down.
  Q_INVOKABLE void viewLeft(int viewId);

 Q_SIGNALS:
  void dialogsChanged();
  void closed(const QString& name, const QVariant& result);

 private:
  friend class DialogViews;
  friend QCoro::Task<QVariant> showSafeDialog(QString, QUrl, QVariantMap, DialogExit,
                                              std::unique_ptr<QObject>);
  struct Entry {
    QString name;
    QUrl source;
    QVariantMap properties;
    QString routeBelow;  // the top route's name before this dialog
    DialogCompletion* completion = nullptr;
    DialogExit exit = DialogExit::immediate;
    std::shared_ptr<QObject> viewModel;  // lives as long as the view
    int viewId = 0;
    bool leaving = false;
  };
  SafeDialogHost();
  void open(Entry entry);
  void takeDown(qsizetype row);
  QList<Entry> m_entries;  // open dialogs and leaving views, bottom first
  int m_nextViewId = 1;
  class DialogViews* m_views = nullptr;
};

// False (a bool) when nothing was shown, else the dialog's result. viewModel:
// an object the view shows (kept until the view is gone; dropped at once
// when nothing was shown).
QCoro::Task<QVariant> showSafeDialog(QString routeName, QUrl view, QVariantMap properties = {},
                                     DialogExit exit = DialogExit::immediate,
                                     std::unique_ptr<QObject> viewModel = {});
