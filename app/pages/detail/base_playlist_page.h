#pragma once

// BasePlaylistPage: the frame of every page that shows one song list with a
// header and its songs in rows (the playlist, album, ranking and AI playlist
// pages, the liked songs, the play history and the user's own lists).
//
// A page model is made by its QML view, takes its route's SongList
// (routeArgs), and loads when start() runs: it makes the page's
// DetailsSongListModel from the list's header fields and calls doRequest,
// which asks the page for its header (doGetHeaderInfo) and its songs
// (doGetListInfo). Each answer that counts calls doRequestSuc; the second
// one turns the loader to Succeed. The error view's retry and the load-more
// footer call doRequest again (a load-more with initRequest false, which
// asks for the header again as well as for the next page).
//
// The fetch-all loop (doCircleGetAllListInfo) reads every page of 100 songs
// of a playlist one after the other: a page without an answer (or with an
// HTTP status other than 200) is tried again after 1 s, at most 4 times in
// all; after the last failure a first load turns Failed, a later page leaves
// the footer idle, and the loop stops keeping the pages read before. An
// envelope code other than "200" stops it at once with Failed. The callback
// runs at most once per first call: after the first page arrived (first
// load only) or when the first page failed for good.
//
// Lifetime: the model belongs to its view. Every step after a wait checks
// that the model still exists ("mounted"); a page that was left stops its
// loop at the next page and changes nothing more.
//
// Views read the header (title, cover, creator, date, description), the
// rows' list (songList, the shown and played list) and the loader and
// footer state; a double click on a row calls onTapItem, the play-all
// button onTapAllPlayItem. Both play a copy of the shown list.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "models/playlist/details_song_list_model.h"
#include "widget/loader.h"

class BasePlaylistPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(RefreshController* refreshController READ refreshController CONSTANT)
  Q_PROPERTY(QVariant routeArgs READ routeArgs WRITE setRouteArgs NOTIFY routeArgsChanged)
  Q_PROPERTY(QString parentName READ parentName WRITE setParentName NOTIFY namesChanged)
  Q_PROPERTY(QString pageName READ pageName WRITE setPageName NOTIFY namesChanged)
  // The view's source text: the name alone without a parent, else
  // "parent->name".
  Q_PROPERTY(QString viewSource READ viewPSrc NOTIFY namesChanged)
  // The rows' source tag: "parent->name", always with the arrow.
  Q_PROPERTY(QString pSrc READ pSrc NOTIFY namesChanged)
  // The shown list, for the rows (an opaque list value).
  Q_PROPERTY(QVariant songList READ songList NOTIFY changed)
  Q_PROPERTY(int songCount READ songCount NOTIFY changed)
  Q_PROPERTY(bool hasSongs READ hasSongs NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString cover READ cover NOTIFY changed)
  Q_PROPERTY(QString creatorName READ creatorName NOTIFY changed)
  Q_PROPERTY(QString creatorIcon READ creatorIcon NOTIFY changed)
  Q_PROPERTY(QString showTime READ formatShowTime NOTIFY changed)
  // The creator line: "creator" (icon, name, date) or "text" (subText).
  Q_PROPERTY(QString subKind READ subKind CONSTANT)
  Q_PROPERTY(QString subText READ subText NOTIFY changed)
  Q_PROPERTY(QString descText READ descText NOTIFY changed)
  // Lines of the description: 0 without a limit.
  Q_PROPERTY(int descLines READ descLines CONSTANT)
  // The page button: "collect" (the list's heart) or "delete".
  Q_PROPERTY(QString pageButton READ pageButton CONSTANT)
  // Every redraw adds 1 (the rows rebuild on it).
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  static constexpr int kPageSize = 100;
  static constexpr qint64 kRetryDelayMs = 1000;
  static constexpr int kRetries = 3;

  explicit BasePlaylistPage(QObject* parent = nullptr);
  ~BasePlaylistPage() override;

  ViewLoaderState* loaderState() { return &m_loader; }
  RefreshController* refreshController() { return &m_refresh; }
  QVariant routeArgs() const;
  void setRouteArgs(const QVariant& args);
  void setRouteList(const SongListPtr& list);
  QString parentName() const { return m_parentName; }
  void setParentName(const QString& name);
  QString pageName() const { return m_pageName; }
  void setPageName(const QString& name);
  QString viewPSrc() const;
  QString pSrc() const;

  QVariant songList() const;
  SongListPtr playSongList() const;
  int songCount() const;
  bool hasSongs() const { return songCount() > 0; }
  QString title() const;
  QString cover() const;
  QString creatorName() const;
  QString creatorIcon() const;
  QString formatShowTime() const;
  virtual QString subKind() const { return QStringLiteral("creator"); }
  virtual QString subText() const { return {}; }
  virtual QString descText() const;
  virtual int descLines() const { return 1; }
  virtual QString pageButton() const { return QStringLiteral("collect"); }
  int revision() const { return m_revision; }

  // The page's start: initState, then initPageData (once).
  Q_INVOKABLE void start();
  // The error view's retry.
  Q_INVOKABLE void retry() { doRequest(true); }
  Q_INVOKABLE void onTapItem(int index);
  Q_INVOKABLE void onTapAllPlayItem();
  // The page button (delete on the own playlist page).
  Q_INVOKABLE virtual void operationPlaylist() {}

  void doRequest(bool initRequest = true);
  void doRequestSuc();

  // The state the tests and the views read.
  const SongList& info() const { return *m_info; }
  const SongListPtr& infoPtr() const { return m_info; }
  const std::shared_ptr<DetailsSongListModel>& model() const { return m_data; }
  int total() const { return m_total; }
  int answerCount() const { return m_answers; }
  bool initialised() const { return m_initialised; }

  // The fetch-all loop. Answers true when it read every page (it stopped
  // after telling the footer that there is no more data).
  QCoro::Task<bool> doCircleGetAllListInfo(bool initRequest,
                                           std::function<void()> onCallBackFun = {}, int pn = 1,
                                           int reTryCount = kRetries);

 signals:
  void changed();
  void routeArgsChanged();
  void namesChanged();
  // The page asks its navigator to close it.
  void closeRequested();

 protected:
  // initState of the pages: source parts, subscriptions.
  virtual void initState() {}
  // Sets info (from the route argument, or a list of the user's) and runs
  // the frame's initPageData.
  virtual void initPageData();
  void baseInitPageData();
  virtual void doGetHeaderInfo(bool initRequest);
  virtual void doGetListInfo(bool initRequest);
  // The frame's part of doGetListInfo: Loading on a first load.
  void baseDoGetListInfo(bool initRequest);
  // Asked by the fetch-all loop at each answer: false drops the answer and
  // ends the loop (the pages belong to a login that has ended).
  virtual bool fetchStillWanted() const { return true; }

  void redraw();
  // The list the page is about (the same object as its owner's).
  void setInfo(SongListPtr info) { m_info = info ? std::move(info) : m_info; }
  void setTotal(int total) { m_total = total; }
  void logInfo(const QString& msg);
  void logError(const QString& msg);
  // Subscriptions cancelled with the page.
  void keep(Subscription s) { m_subs.push_back(std::move(s)); }

  ViewLoaderState m_loader;
  RefreshController m_refresh;
  std::shared_ptr<DetailsSongListModel> m_data;
  SongListPtr m_routeList;

 private:
  bool m_initialised = false;
  bool m_started = false;
  int m_total = 0;
  int m_answers = 0;
  int m_revision = 0;
  SongListPtr m_info = std::make_shared<SongList>(0, QString());
  QString m_parentName;
  QString m_pageName;
  std::vector<Subscription> m_subs;
};
