/*
 * Registers a queue observer that forwards each current-song notification to a callback while the
 * context object lives, and removes it when the watch is destroyed.
 */
#include "models/playback/current_song_watch.h"

CurrentSongWatch::CurrentSongWatch(PlayListModel* queue, QObject* context,
                                   std::function<void()> onChange)
    : m_queue(queue) {
  // With no queue nothing is registered, so the destructor skips removal and current() answers
  // null.
  if (!m_queue) return;
  QPointer<QObject> guard(context);
  m_id = m_queue->addSongChangeObserver(
      [guard, onChange = std::move(onChange)](const SongListPtr&, int, bool, const QVariantMap&) {
        if (guard && onChange) onChange();
      });
  m_registered = true;
}

CurrentSongWatch::~CurrentSongWatch() {
  if (m_queue && m_registered) m_queue->removeObserver(m_id);
}

SongPtr CurrentSongWatch::current() const {
  return m_queue ? m_queue->getCurrentSong() : SongPtr();
}
