#pragma once

// RouteControlManager: the history of the home window's right-hand area
// (top-level tabs and the detail pages opened on them), stepped through by
// the back and forward buttons like a browser's history.
//
// The navigator observer feeds pushAction/popAction/removeAction; the left
// menu pushes tab entries. back/forward replay an entry through the hooks
// (navigator pop and push, left-menu selection); the replay's own report
// from the navigator is not recorded again. The index always stays within
// -1 and maxActionIndex.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include <optional>

#include "data/detail_data.h"
#include "data/song_list.h"

enum class RouteActionType { page, tab };

// A route's argument object: absent, a SongList, an artist, or any other value.
struct RouteArgs {
  std::shared_ptr<SongList> songList;
  std::optional<ArtistPageParam> artist;
  QVariant value;
  bool operator==(const RouteArgs& o) const;
};

Q_DECLARE_METATYPE(ArtistPageParam)

struct RouteAction {
  RouteActionType type = RouteActionType::tab;
  QString name;                  // route name (page) or left-menu name (tab)
  bool hasName = true;           // a page route may have no name
  RouteArgs args;                // page only
  QObject* navigator = nullptr;  // page only: where it was shown

  static RouteAction page(const QString& name, RouteArgs args = {}, QObject* navigator = nullptr);
  static RouteAction tab(const QString& name);
  QString text() const;
};

class RouteControlManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString curPageName READ curPageName NOTIFY changed)
  Q_PROPERTY(QString lastPageName READ lastPageName NOTIFY changed)
  Q_PROPERTY(bool canBack READ canBack NOTIFY changed)
  Q_PROPERTY(bool canForward READ canForward NOTIFY changed)
 public:
  struct Hooks {
    std::function<void(QObject* navigator)> popNavigator;
    std::function<void(QObject* navigator, const QString& name, const RouteArgs& args)>
        pushNavigator;
    std::function<void(const QString& name)> setSelectedName;  // HomeStateModel
    std::function<void(qint64 id)> setSelectedPlayListId;      // HomeStateModel
    std::function<int()> homePageIndex;                        // 1 = full play page
  };

  static RouteControlManager* instance() {
    static RouteControlManager* m = new RouteControlManager();
    return m;
  }
  explicit RouteControlManager(QObject* parent = nullptr) : QObject(parent) {}

  void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }

  void pushAction(const RouteAction& action);
  void popAction(const RouteAction& action);
  void removeAction(const RouteAction& action);
  bool canBack() const { return m_currentIndex > 0; }
  bool canForward() const { return m_currentIndex < maxActionIndex(); }
  Q_INVOKABLE void back();
  Q_INVOKABLE void forward();
  QString curPageName() const { return nameAt(m_currentIndex); }
  QString lastPageName() const {
    return m_currentIndex <= 0 ? QString("") : nameAt(m_currentIndex - 1);
  }
  bool isSamePage(const QString& name, const RouteArgs& args = {}) const;
  bool isCurrentLyricPage() const;
  void refreshHomeRoute();
  QString printRoutesDetail() const;

  int currentIndex() const { return m_currentIndex; }
  int maxActionIndex() const { return int(m_actions.size()) - 1; }
  const QList<RouteAction>& actions() const { return m_actions; }

 signals:
  void changed();

 private:
  QString nameAt(int index) const;
  RouteAction findNearestTabAction(int index, bool forwards) const;
  void clampIndex();

  QList<RouteAction> m_actions;
  int m_currentIndex = -1;
  bool m_forwardFlag = false;
  bool m_backFlag = false;
  bool m_lyricFlag = false;
  Hooks m_hooks;
};
