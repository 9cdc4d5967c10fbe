#pragma once

// RightHomeBodyModel: the home body's state, one LazyPage (route/lazy_page.h)
// per left-menu entry of the home state.

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantList>

class HomeStateModel;
class LazyPage;
class RouteControlManager;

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
