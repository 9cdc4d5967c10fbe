#pragma once

// The content navigator of the home window: a stack of pages of its own
// (separate from the root navigator), whose first page is the home body
// "homeBodyPlacePage". Detail pages are pushed on top of it. The view
// (home/ContentNavigatorView.qml) shows every entry of the stack, the top one
// visible, and binds to the entry's role values only.
//
// Every push, pop and removal goes through the navigator's own
// CustomNavigatorObserver, which keeps currentRouteName and feeds the route
// history: routes whose name contains "dialog" never enter the history but
// still become the current route name on push.
//
// A route whose page is not built yet has no view: the entries below it stay
// visible, so the user keeps seeing the home body (and the generator's log
// line says which page was asked for).
//
// A route with a transition (PageRoute::Transition) plays it both ways: a
// popped one leaves the stack at once (the observer hears of it, depth and
// topName no longer count it) but keeps its row, `leaving`, until its view
// reports the end of its exit with finishLeaving(entryId). Below a route
// that is not opaque the routes down to the next opaque one stay drawn
// (`shown`); only the topmost drawn route of the stack takes input
// (`input`).
//
// Thread rule: App thread only.

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>

#include "route/page_routers.h"
#include "route/route_control_manager.h"

// One route of a navigator: its settings (name and arguments) and where it
// was shown.
struct NavRoute {
  QString name;
  bool hasName = true;
  RouteArgs args;
  QObject* navigator = nullptr;
};

// The route name most recently shown in either navigator ("" when that route
// has no name); dialogs compare their names with it before they open.
namespace NavigatorState {
QString currentRouteName();
}

class CustomNavigatorObserver {
 public:
  explicit CustomNavigatorObserver(RouteControlManager* history = nullptr) : m_history(history) {}

  void didPush(const NavRoute& route, const NavRoute* previous);
  void didPop(const NavRoute& route, const NavRoute* previous);
  void didRemove(const NavRoute& route, const NavRoute* previous);
  void didStartUserGesture();
  void didStopUserGesture();

  // The route has a name that does not contain "dialog".
  static bool passesNameTest(const NavRoute& route);

 private:
  RouteControlManager* history() const;
  RouteControlManager* m_history;
};

class ContentNavigator : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
  Q_PROPERTY(QString topName READ topName NOTIFY depthChanged)
 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    SourceRole,    // the page's QML file, "" when not built
    PageTypeRole,  // the page's view type
    WrapperRole,   // 0 none, 1 plain (no own frame), 2 framed
    TextRole,      // the body text of an unknown route
    ParentNameRole,
    PageNameRole,
    ArgsRole,  // the route's plain argument value
    IsTopRole,
    ShownRole,       // drawn: the topmost with a view, what a page that is
                     // not opaque lets through, and leaving routes
    TransitionRole,  // 0 none, 1 fade, 2 push
    LeavingRole,     // popped, its view plays its exit
    EntryIdRole,     // the row's id for finishLeaving
    InputRole,       // the one drawn route that takes input
  };

  // resolve: a view type to its QML file ("" when not built).
  explicit ContentNavigator(std::function<QString(const QString&)> resolve = {},
                            RouteControlManager* history = nullptr, QObject* parent = nullptr);

  static ContentNavigator* current();

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int depth() const { return int(m_stack.size()); }
  QString topName() const;
  const NavRoute& routeAt(int i) const { return m_stack[i].route; }
  // The row whose view is drawn.
  int shownIndex() const { return shownRow(); }

  void push(const QString& name, const RouteArgs& args = {});
  Q_INVOKABLE void pushNamed(const QString& name) { push(name); }
  // Pops the top route (never the home body); false when there was none.
  Q_INVOKABLE bool pop();
  // Pops until the route of that name is on top.
  void popUntil(const QString& name);
  // Removes the topmost route of that name from anywhere in the stack.
  bool remove(const QString& name);
  // A page closes itself: the topmost route of that name whose list is
  // the page's route list (routeArgs, an opaque list value; any route of
  // the name when it holds none). Popped when it is the top route, removed
  // otherwise; false when the stack holds no such route.
  Q_INVOKABLE bool closePage(const QString& name, const QVariant& routeArgs);
  // The view of a leaving route has played its exit: its row goes.
  Q_INVOKABLE void finishLeaving(int entryId);
  // Rows of popped routes whose views still play their exit.
  int leavingCount() const { return int(m_leaving.size()); }

  // Wires the content area into the App: the page pusher of PageRouters,
  // the history's navigator hooks and the home state's pop to the body.
  void installAsContentNavigator();

 signals:
  void depthChanged();

 private:
  struct Entry {
    NavRoute route;
    PageRoute page;
    QString source;
    int id = 0;
  };
  Entry makeEntry(const QString& name, const RouteArgs& args);
  static bool hasView(const Entry& e);
  int shownRow() const;
  bool drawn(int stackRow) const;
  const Entry& rowEntry(int row) const;
  void announceRows();

  // Rows: the stack, bottom first, then the leaving routes.
  QList<Entry> m_stack;
  QList<Entry> m_leaving;
  int m_nextId = 1;
  std::function<QString(const QString&)> m_resolve;
  CustomNavigatorObserver m_observer;
};
