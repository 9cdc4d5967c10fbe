#pragma once

// The loading scheme of the pages that load from the music service.
//
// ViewLoaderState holds a page's state (Loading 1, Succeed 2, Failed 3,
// NoData 4); LoaderContainer.qml shows the loading view, the content, the
// error view with its retry button or the empty-data view by it.
//
// RefreshController is the list refresher's controller: the load-more
// footer's status and the request to load the next page. footerText gives
// the footer's text for a status.

#include <QObject>
#include <QString>

#include "models/loader_state.h"

class ViewLoaderState : public QObject {
  Q_OBJECT
  Q_PROPERTY(int state READ state WRITE setState NOTIFY stateChanged)
 public:
  enum State { Loading = 1, Succeed = 2, Failed = 3, NoData = 4 };
  Q_ENUM(State)
  explicit ViewLoaderState(QObject* parent = nullptr) : QObject(parent) {}

  int state() const { return m_state; }
  // Assigns only a different value.
  void setState(int state);
  void set(LoaderState state);
  static int indexOf(LoaderState state);

 signals:
  void stateChanged();

 private:
  int m_state = Loading;
};

namespace LoaderTexts {
QString errorMessage(const QString& message);   // "网络加载出错" when empty
QString retryButton(const QString& text);       // "点击重试" when empty
QString noDataMessage(const QString& message);  // "暂无相关内容" when empty
// LoaderRefresherBasePage.pSrc: "parent->name", or the name alone.
QString pSrc(const QString& parentName, const QString& name);
}  // namespace LoaderTexts

class RefreshController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString idleText READ idleText WRITE setIdleText NOTIFY statusChanged)
  Q_PROPERTY(bool isVertical READ isVertical WRITE setVertical NOTIFY statusChanged)
  Q_PROPERTY(QString footerText READ footerText NOTIFY statusChanged)
 public:
  enum Status { Idle = 0, CanLoading = 1, Loading = 2, Failed = 3, NoMore = 4 };
  Q_ENUM(Status)
  explicit RefreshController(QObject* parent = nullptr) : QObject(parent) {}

  int status() const { return m_status; }
  QString idleText() const { return m_idleText; }
  void setIdleText(const QString& t);
  bool isVertical() const { return m_vertical; }
  void setVertical(bool v);
  QString footerText() const { return footerText(Status(m_status), m_idleText, m_vertical); }

  static QString footerText(Status status, const QString& idleText, bool isVertical);

  // The list was pulled past its end (over the threshold or released).
  Q_INVOKABLE void pulledPastEnd(bool released);
  // The pull went back under the threshold (while dragging or released
  // there): the footer stops offering "松手,加载更多!".
  Q_INVOKABLE void pullCancelled();
  // A tap on the footer: loads again after a failure.
  Q_INVOKABLE void footerTapped();
  void loadComplete();
  void loadFailed();
  void loadNoData();

 signals:
  void statusChanged();
  // Load the next page (the page's onLoading).
  void loadRequested();

 private:
  void setStatus(Status s);
  int m_status = Idle;
  QString m_idleText;
  bool m_vertical = false;
};
