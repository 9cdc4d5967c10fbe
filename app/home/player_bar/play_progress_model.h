#pragma once

// PlayProgressModel: the progress line of the player bar. It follows the
// player's position, holds the allowed range of a 30-second preview, and
// turns a drag or a click on the line into exactly one seek, sent when the
// pointer is released.
//
// Drag rule: change() is called for every drag step (a click is one step);
// from the first step until the seek that ends the drag has completed the
// line ignores the player's position. The drag becomes visible
// (dragStateChanged(true)) at its second step, so a click never shows the
// drag mask. changeEnd() at the release seeks to the position under the
// thumb; for a preview, a target outside the preview's range asks for the
// unlock dialog instead and does not seek. It always ends with
// dragStateChanged(false). With no length (no song) steps are ignored and
// nothing is sent.
//
// Preview: while MusicModel.isAudition, positions are clip positions, shifted
// here by the clip's start inside the full song; the length is the full
// song's, and the seek goes back to clip positions.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "data/song.h"

class MusicModel;
class PlayListModel;
class DialogControlModel;

class PlayProgressModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(double previewStartFraction READ previewStartFraction NOTIFY progressChanged)
  Q_PROPERTY(double previewEndFraction READ previewEndFraction NOTIFY progressChanged)
  Q_PROPERTY(bool hasLength READ hasLength NOTIFY progressChanged)
  Q_PROPERTY(int dragCount READ dragCount NOTIFY progressChanged)

 public:
  // Where the model's actions go; the defaults are MusicModel.seek and
  // DialogControlModel.unlockPay3Music.
  struct Actions {
    std::function<QCoro::Task<>(qint64 ms)> seek;
    std::function<void(SongPtr song)> unlockPreview;
  };
  // What the line reads of the player; the defaults read MusicModel and
  // PlayListModel's current song.
  struct Source {
    std::function<qint64()> position;
    std::function<qint64()> duration;
    std::function<bool()> isAudition;
    std::function<SongPtr()> currentSong;
  };

  PlayProgressModel(MusicModel* music, PlayListModel* queue, DialogControlModel* dialogs,
                    QObject* parent = nullptr);
  // The models of Store.
  explicit PlayProgressModel(QObject* parent = nullptr);

  void setActions(Actions actions) { m_actions = std::move(actions); }
  void setSource(Source source) { m_source = std::move(source); }

  double progress() const { return m_progress; }
  double previewStartFraction() const { return m_previewStartFraction; }
  double previewEndFraction() const { return m_previewEndFraction; }
  bool hasLength() const { return m_length > 0; }
  int dragCount() const { return m_dragCount; }
  qint64 position() const { return m_position; }
  qint64 length() const { return m_length; }
  qint64 previewStart() const { return m_previewStart; }
  qint64 previewEnd() const { return m_previewEnd; }

  // The track's bottom corner radius for a track height: square while a
  // preview range starts inside the song, else height / 2 + 16.
  Q_INVOKABLE double cornerRadius(double trackHeight) const;

  // The player's notification (the model listens to MusicModel itself).
  void musicListen();
  // A drag step or a click, with the slider value 0 ... 1.
  Q_INVOKABLE void change(double value);
  // The release: the one seek (awaited), then the end of the drag.
  Q_INVOKABLE void changeEnd();
  QCoro::Task<> changeEndAsync();

 signals:
  void progressChanged();
  // The drag-state handler: true when a drag becomes visible, false when a
  // drag or click has ended.
  void dragStateChanged(bool dragging);
  // The drag-update handler: value, the position under the thumb and the
  // song's length (ms).
  void dragUpdate(double value, qint64 position, qint64 length);

 private:
  QPointer<MusicModel> m_music;
  QPointer<PlayListModel> m_queue;
  QPointer<DialogControlModel> m_dialogs;
  Actions m_actions;
  Source m_source;
  qint64 m_position = 0;
  qint64 m_length = 0;
  qint64 m_previewStart = 0;
  qint64 m_previewEnd = 0;
  double m_progress = 0;
  double m_previewStartFraction = 0;
  double m_previewEndFraction = 0;
  int m_dragCount = 0;
};
