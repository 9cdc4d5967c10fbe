#pragma once

// The card grid of playlists, albums and artists (the playlist square's
// category tab, the artist page's album tab, the search result blocks).
//
// Width fitting: in the shared inner content width W the grid has
// n = ceil((W - 68) / 218) columns of width (W - 18 (n - 1) - 68) / n; 68 is
// the grid's left and right inset, 218 the largest card extent (200) plus
// the column spacing (18). Cells are 0.6875 as wide as high, rows 10 apart.
//
// Playlist and album cards show a play button while the mouse is over them;
// it plays the first 100 songs of the list or album as the list
// "recommendSongList" (id 0) from its first song, behind the loading
// dialog, and plays nothing (silently, a thrown error logged) when the
// service does not give songs. A click elsewhere on a card opens its detail
// page; an artist card opens the artist page.
//
// CardGridModel is that grid as a list model for the views: one row per
// card, the fitted item width (refitted on every WindowInnerSizeEvent), the
// hovered card and the play-button hover flag.
//
// Thread rule: App thread only.

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <functional>

#include <QCoroTask>

#include "data/search_data.h"
#include "data/song_list.h"
#include "data/song_list_info.h"
#include "eventbus/event_bus.h"

namespace SliverGrid {
inline constexpr double kMaxCrossAxisExtent = 200.0;
inline constexpr double kAspectRatio = 0.6875;
inline constexpr double kRowSpacing = 10.0;
inline constexpr double kColumnSpacing = 18.0;
inline constexpr double kInsets = 68.0;

struct Fit {
  int columns = 0;
  double itemWidth = 0;
};
// The columns and the card width for an inner width.
Fit fit(double innerWidth);
// resetItemWidth: the card width for the shared inner content width.
double resetItemWidth();

// The artist card's sub-line: "专辑:" and the album count when above 0,
// else "单曲:" and the song count when at least 1, else "".
QString artistSubLine(int albumNum, int songNum);

// The lists a click opens: a playlist card's list (id, name, source type,
// cover, creator) and an album card's list (source type 6).
SongList songListOfCard(const SongListInfo& info, const QString& searchTID);
SongList songListOfAlbum(const AlbumItem& album, const QString& searchTID);

// Playing a whole list or album from its card: page 1 of 100 songs. They
// complete when done; nothing is shown on a failure.
QCoro::Task<> playBySongList(SongListInfo info, QString pSrc);
QCoro::Task<> playByAlbum(AlbumItem album, QString pSrc);
}  // namespace SliverGrid

class CardGridModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(double itemWidth READ itemWidth NOTIFY itemWidthChanged)
  Q_PROPERTY(int columns READ columns NOTIFY itemWidthChanged)
  Q_PROPERTY(int hoveredIndex READ hoveredIndex WRITE setHoveredIndex NOTIFY hoverChanged)
  Q_PROPERTY(bool playButtonHover READ playButtonHover WRITE setPlayButtonHover NOTIFY hoverChanged)
  // The source tag the play buttons give the songs.
  Q_PROPERTY(QString playSource READ playSource WRITE setPlaySource NOTIFY playSourceChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum class Kind { playlist = 0, album = 1, artist = 2 };
  Q_ENUM(Kind)
  enum Roles {
    KindRole = Qt::UserRole + 1,
    TitleRole,
    SubLineRole,   // "<n>首", the album's artist, the artist sub-line
    SubLine2Role,  // the album's release date
    CoverRole,
  };

  explicit CardGridModel(QObject* parent = nullptr);

  double itemWidth() const { return m_itemWidth; }
  int columns() const { return m_columns; }
  int hoveredIndex() const { return m_hovered; }
  void setHoveredIndex(int index);
  bool playButtonHover() const { return m_playHover; }
  void setPlayButtonHover(bool hover);
  QString playSource() const { return m_playSource; }
  void setPlaySource(const QString& source);
  int count() const { return int(m_cards.size()); }

  void setPlaylists(const QList<SongListInfo>& lists, const QString& searchTID = {});
  void setAlbums(const QList<AlbumItem>& albums, const QString& searchTID = {});
  void setArtists(const QList<ArtistItem>& artists, const QString& searchTID = {});
  // Runs before a click opens its page (the search statistics).
  void setClickCallback(std::function<void(int row)> callback) { m_onClick = std::move(callback); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // A click on the card outside its play button.
  Q_INVOKABLE void open(int row);
  // The card's play button (playlist and album cards).
  Q_INVOKABLE void play(int row);
  // Refits the card width (the start and every inner-size change).
  void resetItemWidth();
  void resetItemWidth(double innerWidth);

 signals:
  void itemWidthChanged();
  void hoverChanged();
  void playSourceChanged();
  void countChanged();

 private:
  struct Card {
    Kind kind = Kind::playlist;
    SongListInfo list;
    AlbumItem album;
    ArtistItem artist;
    QString searchTID;
  };
  void setCards(QList<Card> cards);

  QList<Card> m_cards;
  double m_itemWidth = 0.0;
  int m_columns = 0;
  int m_hovered = -1;
  bool m_playHover = false;
  QString m_playSource;
  std::function<void(int)> m_onClick;
  Subscription m_subSizeEvent;
};
