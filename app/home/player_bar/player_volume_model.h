#pragma once

// PlayerVolumeModel: the volume button of the player bar and its popup
// slider. The popup shows on hover or on a volume hot key
// (VolumeChangeEvent) and hides when the pointer is over neither the button
// nor the popup: 200 µs after the pointer left, or 2 s after the last hot
// key (a hide that finds the pointer over either leaves the popup open).
//
// A hot key steps the shown volume (0 while muted) by 10, clamped to
// 0 ... 100, through MusicModel.setVolume (which treats 0 as muted).
//
// Thread rule: App thread only. Times run on AppClock.

#include <QObject>
#include <QPointer>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"

class MusicModel;
class AppTimer;

class PlayerVolumeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool popupShown READ popupShown NOTIFY popupShownChanged)
  Q_PROPERTY(bool mute READ mute NOTIFY volumeChanged)
  Q_PROPERTY(double shownVolume READ shownVolume NOTIFY volumeChanged)

 public:
  static constexpr qint64 kHotKeyHideMs = 2000;
  // 200 microseconds, rounded up to the clock's millisecond.
  static constexpr qint64 kLeaveHideMs = 1;

  explicit PlayerVolumeModel(MusicModel* music, QObject* parent = nullptr);
  explicit PlayerVolumeModel(QObject* parent = nullptr);

  bool popupShown() const { return m_popupShown; }
  bool mute() const;
  // 0 while muted, else the volume.
  double shownVolume() const;

  Q_INVOKABLE void toggleMute();
  Q_INVOKABLE void buttonEntered();
  Q_INVOKABLE void buttonLeft();
  Q_INVOKABLE void popupEntered();
  Q_INVOKABLE void popupLeft();
  Q_INVOKABLE void sliderMoved(double value);
  void onVolumeKey(VolAction action);

 signals:
  void popupShownChanged();
  void volumeChanged();

 private:
  void showPopup();
  void hidePopup();
  void hideLater(qint64 ms);

  QPointer<MusicModel> m_music;
  bool m_popupShown = false;
  // The pointer is over the button or over the popup. Kept apart: a jump
  // from the button into the popup may report the popup's enter before
  // the button's leave.
  bool hovering() const { return m_overButton || m_overPopup; }
  bool m_overButton = false;
  bool m_overPopup = false;
  AppTimer* m_hideTimer = nullptr;
  Subscription m_volumeKeys;
};
