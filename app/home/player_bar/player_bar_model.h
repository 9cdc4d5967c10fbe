#pragma once

// PlayerBarModel: what the player bar at the bottom of the home window shows
// and what its controls do. It keeps no playback state: the song is
// PlayListModel's current song, the rest MusicModel's.
//
// Measures (logical pixels), from the recorded window width W (Utils):
//   room A     = W / 2 (whole-number division) − 250, or 150 when that is
//                not above 0: the width of the title and artist column;
//   title room = A − 120 (preview tag shown) − 18 (VIP tag) − 25; the title
//                scrolls unless title room > its text width + 2;
//   the artist line scrolls unless A > the width of the artists' text.
// Text widths come from textWidth(), measured with the same fonts the bar
// draws with (titleFont, artistFont).
//
// The first current-song notification reopens the desktop lyric once when
// "deskLyricShow" is set.
//
// Thread rule: App thread only.

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "data/song.h"
#include "eventbus/event_bus.h"
#include "models/playback/play_list_model.h"
#include "widget/player_bar_navigation.h"

class CurrentSongWatch;
class MusicModel;

class PlayerBarModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasSong READ hasSong NOTIFY songChanged)
  Q_PROPERTY(QString title READ title NOTIFY songChanged)
  Q_PROPERTY(QUrl cover READ cover NOTIFY songChanged)
  Q_PROPERTY(bool titleClickable READ titleClickable NOTIFY songChanged)
  Q_PROPERTY(bool vipTagShown READ vipTagShown NOTIFY songChanged)
  Q_PROPERTY(QVariantList artists READ artists NOTIFY songChanged)
  Q_PROPERTY(QString artistText READ artistText NOTIFY songChanged)
  Q_PROPERTY(double roomA READ roomA NOTIFY layoutChanged)
  Q_PROPERTY(double titleRoom READ titleRoom NOTIFY layoutChanged)
  Q_PROPERTY(bool titleScrolls READ titleScrolls NOTIFY layoutChanged)
  Q_PROPERTY(bool artistScrolls READ artistScrolls NOTIFY layoutChanged)
  Q_PROPERTY(bool previewTagShown READ previewTagShown NOTIFY layoutChanged)
  Q_PROPERTY(int shownMode READ shownMode NOTIFY modeChanged)
  Q_PROPERTY(QString modeIcon READ modeIcon NOTIFY modeChanged)
  Q_PROPERTY(bool deskLyricShown READ deskLyricShown NOTIFY deskLyricShownChanged)
  Q_PROPERTY(bool playPageShown READ playPageShown NOTIFY homeIndexChanged)
  Q_PROPERTY(int homeIndex READ homeIndex WRITE setHomeIndex NOTIFY homeIndexChanged)
  Q_PROPERTY(bool dragging READ dragging NOTIFY dragChanged)
  Q_PROPERTY(QString dragText READ dragText NOTIFY dragChanged)
  Q_PROPERTY(double dragFraction READ dragFraction NOTIFY dragChanged)
  Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
  // The playing song as an opaque value for the song views (the heart).
  Q_PROPERTY(QVariant songValue READ songValue NOTIFY songChanged)
  Q_PROPERTY(QVariantMap palette READ palette NOTIFY homeIndexChanged)
  Q_PROPERTY(bool translucent READ translucent NOTIFY homeIndexChanged)
  Q_PROPERTY(QFont titleFont READ titleFont CONSTANT)
  Q_PROPERTY(QFont artistFont READ artistFont CONSTANT)

 public:
  PlayerBarModel(PlayListModel* queue, MusicModel* music, QObject* parent = nullptr);
  explicit PlayerBarModel(QObject* parent = nullptr);
  ~PlayerBarModel() override;

  SongPtr song() const { return m_song; }
  bool hasSong() const { return bool(m_song); }
  QString title() const;
  QUrl cover() const;
  bool titleClickable() const;
  bool vipTagShown() const;
  QVariantList artists() const;
  QString artistText() const;
  double roomA() const;
  double titleRoom() const;
  bool titleScrolls() const;
  bool artistScrolls() const;
  bool previewTagShown() const;
  int shownMode() const;
  QString modeIcon() const;
  bool deskLyricShown() const;
  bool playPageShown() const;
  int homeIndex() const;
  void setHomeIndex(int index);
  bool dragging() const { return m_dragging; }
  QString dragText() const { return m_dragText; }
  double dragFraction() const { return m_dragFraction; }
  QFont titleFont() const;
  QFont artistFont() const;
  // The theme colours by token name (skin_color), for the current theme.
  QVariantMap palette() const;
  // The recommendation page or the full play page shows.
  bool translucent() const;

  // The width of text laid out on one line with font.
  static double textWidth(const QString& text, const QFont& font);
  // "total / position" of the drag mask; minutes of the position padded
  // to 3 digits for songs of 100 minutes or more.
  static QString dragTextFor(qint64 position, qint64 length);
  // Room A for a window width.
  static double roomFor(double windowWidth);

  bool playing() const;
  QVariant songValue() const;

  // ---- the controls
  // The play controls: MusicModel.prePlay, togglePlay, nextMusic(manual).
  Q_INVOKABLE void previous();
  Q_INVOKABLE void togglePlay();
  Q_INVOKABLE void next();
  Q_INVOKABLE void tapCover();
  Q_INVOKABLE void tapTitle();
  Q_INVOKABLE void tapArtist(int index);
  Q_INVOKABLE void tapPreviewTag();
  Q_INVOKABLE void togglePlayMode();
  Q_INVOKABLE void toggleDeskLyric();
  Q_INVOKABLE void openQueue();
  // The progress line's handlers.
  Q_INVOKABLE void onProgressDragChanged(bool dragging);
  Q_INVOKABLE void onProgressDragUpdate(double fraction, double position, double length);

  // The current-song observer (registered with PlayListModel).
  void onSongChange();

 signals:
  void songChanged();
  void layoutChanged();
  void modeChanged();
  void deskLyricShownChanged();
  void homeIndexChanged();
  void dragChanged();
  void playingChanged();
  void changeHomeIndexRequested(int index);
  void openEndDrawerRequested();

 private:
  QPointer<PlayListModel> m_queue;
  QPointer<MusicModel> m_music;
  SongPtr m_song;
  void changeHomeIndex(int index);

  int m_homeIndex = 0;
  bool m_firstChangePending = true;
  bool m_dragging = false;
  QString m_dragText;
  double m_dragFraction = 0;
  std::unique_ptr<CurrentSongWatch> m_watch;
  Subscription m_windowSize;
  Subscription m_deskLyric;
  Subscription m_theme;
};
