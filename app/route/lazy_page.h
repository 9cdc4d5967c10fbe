#pragma once

// LazyPage: a page of the home body that is built on its first visit. It is
// built at creation when the route history's current page has its route
// name, or at the first change of the history that makes it current; from
// then on it stays built. RightHomeBodyModel (home/right_home_body_model.h)
// keeps one per left-menu entry and tells the view which are built.

#include <QMetaObject>
#include <QObject>
#include <QString>

class RouteControlManager;

class LazyPage : public QObject {
  Q_OBJECT
 public:
  LazyPage(QString routeName, RouteControlManager* history, QObject* parent = nullptr);
  ~LazyPage() override;
  QString routeName() const { return m_routeName; }
  bool built() const { return m_built; }

 signals:
  void builtChanged();

 private:
  QString m_routeName;
  RouteControlManager* m_history;
  QMetaObject::Connection m_listener;
  bool m_built = false;
};
