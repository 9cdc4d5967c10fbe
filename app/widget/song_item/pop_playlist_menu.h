#pragma once

// PopPlaylistMenu: the action menu of one song row ("more" icon), shown in
// a flyout. Its entries, in order:
//   "下一首播放"  the song plays next (MusicModel::addNextPlaySong, a copy)
//   "添加到歌单"  opens the add-to-list sub-menu (100 ms hover or a click)
//   "查看歌手"    greyed when the artist id is below 1; else the artist page
//   "查看专辑"    greyed when the album id is below 1; else the album page
//   "删除歌曲"    only with a delete action: runs it with the list and song
// The page-opening entries run onCallBack first (the queue drawer closes
// itself there). The sub-menu is built each time it opens: "创建新歌单",
// "我喜欢的音乐" (not inside the liked-songs list) and the user's created
// lists except the menu's own list; its rows share one width, the widest
// list name (at most 242) plus 58, and at least 160.
//
// songList is the row's list, or a temporary list (-1, "临时歌单"), fixed
// when the menu is made.
//
// Thread rule: App thread only.

#include <QFont>
#include <QObject>
#include <QVariantList>
#include <functional>

#include "data/song.h"
#include "data/song_list.h"

class PopPlaylistMenu : public QObject {
  Q_OBJECT
  // Each: {"key", "text", "icon", "disabled", "subMenu"}.
  Q_PROPERTY(QVariantList entries READ entries CONSTANT)
  Q_PROPERTY(QVariantList subEntries READ subEntries NOTIFY subMenuChanged)
  Q_PROPERTY(double subRowWidth READ subRowWidth NOTIFY subMenuChanged)
 public:
  using DeleteAction = std::function<void(const SongListPtr& list, const SongPtr& song)>;
  using Callback = std::function<void()>;
  using AddNextPlay = std::function<void(const SongPtr& song)>;

  PopPlaylistMenu(SongPtr song, SongListPtr currentList, DeleteAction deleteAction = {},
                  Callback onCallBack = {}, QObject* parent = nullptr);

  static constexpr double kRowWidth = 160;
  static constexpr double kRowHeight = 36;
  static constexpr double kNameRoom = 242;
  // The sub-menu's row width for these list names.
  static double subMenuRowWidth(const QStringList& names);
  static QFont nameFont();

  QVariantList entries() const;
  QVariantList subEntries() const { return m_subEntries; }
  double subRowWidth() const { return m_subRowWidth; }
  const SongListPtr& songList() const { return m_songList; }
  // "下一首播放"'s step (MusicModel's unless replaced).
  void setAddNextPlay(AddNextPlay f) { m_addNextPlay = std::move(f); }

  // Rebuilds the sub-menu from the user's current lists.
  Q_INVOKABLE void buildSubMenu();
  // The entry with that key was clicked (the view has closed the flyout,
  // except for "addTo").
  Q_INVOKABLE void trigger(const QString& key);
  Q_INVOKABLE void triggerSub(int index);

 signals:
  void subMenuChanged();

 private:
  SongPtr m_song;
  SongListPtr m_currentList;
  SongListPtr m_songList;
  DeleteAction m_delete;
  Callback m_onCallBack;
  AddNextPlay m_addNextPlay;
  QVariantList m_subEntries;
  QList<SongListPtr> m_subLists;  // parallel to m_subEntries (null for the fixed rows)
  double m_subRowWidth = kRowWidth;
};
