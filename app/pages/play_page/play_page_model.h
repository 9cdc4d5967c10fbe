#pragma once

// PlayPageModel: the play page (full form over the home window's content,
// compact form inside the recommendation page) and its lyric view.
//
// Song check: on every MusicModel notification, when PlayListModel's current
// song is another object than the one shown, the page shows it with no lyric
// lines yet, fetches its information with the desktop-lyric notice on, and
// then shows the song's lyric lines (without the credit-note filter; empty
// when the fetch failed, so that "暂无歌词" shows). The same song object
// again fetches nothing.
//
// Lyric view: a click on a line (or on the select-line row of a line the
// user scrolled to) seeks to the line's start and starts playback when
// paused. The translation control flips isOpenFL and the view's
// translations, which are stored as "lyric_open_fl".
//
// Background: a vertical gradient from the album colour (topColor,
// bottomColor), computed again once the colour has been fetched.
//
// Thread rule: App thread only.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <functional>

#include <QCoroTask>

#include "data/song.h"
#include "eventbus/event_bus.h"
#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"

class MusicModel;
class PlayListModel;

class PlayPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isFullPage READ isFullPage WRITE setFullPage NOTIFY layoutChanged)
  Q_PROPERTY(bool hasSong READ hasSong NOTIFY songChanged)
  Q_PROPERTY(QString title READ title NOTIFY songChanged)
  Q_PROPERTY(QUrl albumPic READ albumPic NOTIFY songChanged)
  Q_PROPERTY(bool titleClickable READ titleClickable NOTIFY songChanged)
  Q_PROPERTY(QVariantList artists READ artists NOTIFY songChanged)
  Q_PROPERTY(bool showLyric READ showLyric NOTIFY lyricChanged)
  Q_PROPERTY(bool hasTranslation READ hasTranslation NOTIFY lyricChanged)
  Q_PROPERTY(bool isOpenFL READ isOpenFL NOTIFY lyricChanged)
  Q_PROPERTY(LyricLineModel* lyricModel READ lyricModel CONSTANT)
  Q_PROPERTY(LyricStyle* lyricUI READ lyricUI CONSTANT)
  Q_PROPERTY(QColor topColor READ topColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor bottomColor READ bottomColor NOTIFY colorsChanged)

 public:
  using SongInfoFetcher = std::function<QCoro::Task<>(SongPtr song)>;

  PlayPageModel(MusicModel* music, PlayListModel* queue, QObject* parent = nullptr);
  explicit PlayPageModel(QObject* parent = nullptr);

  // The fetch of the song's lyric and colour; the default is
  // SongExt::fetchSongInfo with the desktop-lyric notice.
  void setSongInfoFetcher(SongInfoFetcher fetcher) { m_fetcher = std::move(fetcher); }
  // The seek and play of a lyric click; the defaults are MusicModel's.
  void setPlayer(std::function<void(qint64 ms)> seek, std::function<bool()> playing,
                 std::function<void()> togglePlay);

  bool isFullPage() const { return m_fullPage; }
  void setFullPage(bool full);
  SongPtr song() const { return m_song; }
  bool hasSong() const { return bool(m_song); }
  QString title() const;
  QUrl albumPic() const;
  bool titleClickable() const;
  QVariantList artists() const;
  // Lines fetched and not empty.
  bool showLyric() const { return m_linesFetched && !m_lyricModel.isEmpty(); }
  bool linesFetched() const { return m_linesFetched; }
  bool hasTranslation() const;
  bool isOpenFL() const { return m_isOpenFL; }
  LyricLineModel* lyricModel() { return &m_lyricModel; }
  LyricStyle* lyricUI() { return &m_lyricUI; }
  const UILR& style() const { return m_lyricUI; }
  QColor topColor() const { return m_top; }
  QColor bottomColor() const { return m_bottom; }

  // The select-line row's time text: minutes and seconds, hours dropped.
  Q_INVOKABLE static QString lineTimeText(double ms);

  void songCheck();
  Q_INVOKABLE void clickLine(double startTime);
  Q_INVOKABLE void toggleTranslation();
  Q_INVOKABLE void tapTitle();
  Q_INVOKABLE void tapArtist(int index);
  Q_INVOKABLE void close();

 signals:
  void layoutChanged();
  void songChanged();
  void lyricChanged();
  void colorsChanged();
  // The page asks the home window to show its content (index 0) when no
  // navigation hook is installed; the view forwards it.
  void changeHomeIndexRequested(int index);

 private:
  void computeColors();
  void showHomeContent();

  QPointer<MusicModel> m_music;
  QPointer<PlayListModel> m_queue;
  SongInfoFetcher m_fetcher;
  std::function<void(qint64)> m_seek;
  std::function<bool()> m_playing;
  std::function<void()> m_togglePlay;
  bool m_fullPage = true;
  SongPtr m_song;
  bool m_linesFetched = false;
  bool m_isOpenFL = true;
  LyricLineModel m_lyricModel;
  UILR m_lyricUI;
  QColor m_top;
  QColor m_bottom;
  Subscription m_innerSize;
};
