#pragma once

// LazyPage: a page of the home body that is built on its first visit. It is
// built at creation when the route history's current page has its route
// name, or at the first change of the history that makes it current; from
// then on it stays built. RightHomeBodyModel keeps one per left-menu entry
// and tells the view which are built.

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QVariantList>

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

class HomeStateModel;

// The home body's state: the lazy pages of the menu entries.
class RightHomeBodyModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList builtPages READ builtPages NOTIFY builtPagesChanged)
  // Every entry of the left-menu table (maps of LeftMenuItem), fixed.
  Q_PROPERTY(QVariantList pages READ pages CONSTANT)
 public:
  RightHomeBodyModel(HomeStateModel* home, RouteControlManager* history, QObject* parent = nullptr);
  QStringList builtPages() const;
  QVariantList pages() const;
  Q_INVOKABLE bool isBuilt(const QString& routeName) const;

  // After the home body's first frame: the history's first entry, the tab
  // "recommendPage".
  Q_INVOKABLE void firstFrameCallBack();

 signals:
  void builtPagesChanged();

 private:
  void syncPages();
  HomeStateModel* m_home;
  RouteControlManager* m_history;
  QHash<QString, LazyPage*> m_pages;
  bool m_firstFrameDone = false;
};
