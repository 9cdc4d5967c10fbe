#pragma once

// onMusicChanged: connects a view model to the MusicModel values it shows,
// one notifier per value (playingChanged, positionChanged, ...). A
// MusicModel that has only one change signal for all its values is
// connected through that one instead.

#include <QObject>

namespace music_values {
enum : unsigned {
  playing = 1u << 0,
  position = 1u << 1,
  duration = 1u << 2,
  volume = 1u << 3,
  mute = 1u << 4,
  playMode = 1u << 5,
  isAudition = 1u << 6,
  all = ~0u,
};
}  // namespace music_values

template <class Music, class Fn>
void onMusicChanged(Music* music, QObject* context, unsigned values, Fn fn) {
  if (!music) return;
  if constexpr (requires { &Music::changed; }) {
    QObject::connect(music, &Music::changed, context, fn);
  } else {
    using namespace music_values;
    if (values & playing) QObject::connect(music, &Music::playingChanged, context, fn);
    if (values & position) QObject::connect(music, &Music::positionChanged, context, fn);
    if (values & duration) QObject::connect(music, &Music::durationChanged, context, fn);
    if (values & volume) QObject::connect(music, &Music::volumeChanged, context, fn);
    if (values & mute) QObject::connect(music, &Music::muteChanged, context, fn);
    if (values & playMode) QObject::connect(music, &Music::playModeChanged, context, fn);
    if (values & isAudition) QObject::connect(music, &Music::isAuditionChanged, context, fn);
  }
}
