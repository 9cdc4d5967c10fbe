#pragma once

// PlayQueue: the play queue and the play modes.
//
// It owns the current list (the one SongList that is playing), the position
// of the playing song in it, and the play mode: 0 list loop, 1 single loop,
// 2 shuffle (stored as the preference "song_mode"). In shuffle mode the
// current list is a shuffled copy and `orderedList` keeps the user's order,
// to which turning shuffle off returns with the playing song kept. It
// answers which song plays next or before, deletes songs from the queue and
// tells its observers when the list or the playing song changed.
//
// Playing itself (stopping the player, opening a song) is not done here: the
// owner supplies the two player operations that deleting needs.
//
// All calls on the App thread; no locks.

#include <qcoro/qcorotask.h>

#include <QList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "data/song_list.h"

enum class PlayMode : int { listLoop = 0, singleLoop = 1, shuffle = 2 };

// Shuffles song sequences. The draw yields a uniform integer in 0 ... n-1;
// the default uses the system's random source.
class RandomGenerator {
 public:
  using Draw = std::function<int(int n)>;
  explicit RandomGenerator(Draw draw = {});

  // Shuffles the list's songs in place and puts the song that stood at index
  // first (an index outside the list: shuffle only).
  void randomize(SongList& list, int index) const;
  // In-place shuffle; for more than 2 elements no step swaps an element with
  // itself.
  void rand(SongSeq& songs) const;
  // A uniform integer in 0 ... n-1 (0 when n <= 1).
  int draw(int n) const;
  // Swaps the first occurrence of song (the same object) with the first
  // element.
  static void refactorInitialElement(SongSeq& songs, const SongPtr& song);

 private:
  Draw draw_;
};

class PlayQueue {
 public:
  using ListCallback = std::function<void(const SongListPtr&)>;
  using SongChangeCallback = std::function<void(const SongListPtr&, int playPos, bool playChanged,
                                                const QVariantMap& moreArgs)>;
  using SongsDeletedCallback = std::function<void(const SongListPtr&, const QList<SongPtr>&)>;
  using ObserverId = int;

  struct PlayerHooks {
    // Stops the player (awaited before the playing song is removed).
    std::function<QCoro::Task<>()> stop;
    // Plays the list from a position (not awaited).
    std::function<void(const SongListPtr&, int)> play;
  };

  explicit PlayQueue(RandomGenerator random = RandomGenerator());

  void setPlayerHooks(PlayerHooks hooks) { hooks_ = std::move(hooks); }
  const PlayerHooks& playerHooks() const { return hooks_; }

  // The current list; never null (an empty list at first).
  const SongListPtr& currentList() const { return current_; }
  // Nothing when list is the current object (or null); else drops the kept
  // order, makes list current and shuffles it in shuffle mode.
  void setCurrentList(const SongListPtr& list);
  // Makes list current as it is: no shuffle, the kept order dropped (start-up).
  void replaceCurrentList(const SongListPtr& list);
  // The playing song, or null for an empty list or a position outside it.
  SongPtr getCurrentSong() const;
  // The user's order while shuffled, else null.
  const SongListPtr& orderedList() const { return ordered_; }

  // Play mode. loadMode applies the stored "song_mode" (default 0) without
  // notifying. toggleMode applies a mode (values outside 0 ... 2 count as 0),
  // shuffles or restores the order, stores it and, unless silent, notifies
  // the song-change observers; it answers the mode before.
  PlayMode playMode() const { return mode_; }
  void loadMode();
  PlayMode toggleMode(int mode, bool silent = false);
  // The mode the mode button switches to: 0 -> 1 -> 2 -> 0; for the
  // recommendation stream it toggles between 0 and 1 (2 -> 1).
  int nextPlayModeOf(int mode) const;

  // The position to play next, or nothing when no other playable song exists
  // and playback must stop (only after a failure, and in single loop when the
  // playing song itself failed). Songs with an error text are skipped. A
  // shuffled pass that wraps is shuffled anew (the current list changes).
  std::optional<int> nextPosition(bool failed = false, bool manual = false);
  // The position before the playing one, wrapping to the last; nothing for
  // an empty list. Does not skip failed songs.
  std::optional<int> previousPosition() const;

  void randomizeCurrentList();
  void undoRandomize();

  // Removes the song at index of list. For the current list, the position
  // is kept on the playing song; deleting the playing song stops the player
  // and plays the song after it (the first one after the last). For the
  // recommendation stream index counts from the playing song. An index
  // outside the list does nothing. steps lets the owner add its own work at
  // the two points where the queue's model needs it.
  struct DeleteSteps {
    // After a song other than the playing one left the current
    // recommendation stream (the stream may need its next page).
    std::function<void(const SongListPtr&)> refillStream;
    // After the current list changed, before the deleted-songs observers.
    std::function<void()> notifyChanged;
  };
  QCoro::Task<> delSelectSong(SongListPtr list, int index, DeleteSteps steps = {});
  void delFromOrdered(const SongPtr& song);
  // Empties list (songs, count, position, seed song) and notifies.
  void clearSongList(const SongListPtr& list);

  ObserverId addListModifyObserver(ListCallback cb);
  ObserverId addSongChangeObserver(SongChangeCallback cb);
  ObserverId addSongsDeletedObserver(SongsDeletedCallback cb);
  // Removing is safe also from inside a notification.
  void removeObserver(ObserverId id);

  void notifyListModify(const SongListPtr& list);
  void notifyCurrentSongChange(bool playChanged, const QVariantMap& moreArgs = {});
  void notifyListDelSongs(const SongListPtr& list, const QList<SongPtr>& songs);

  static constexpr const char* kModeKey = "song_mode";

 private:
  template <typename Cb>
  struct Observer {
    ObserverId id;
    Cb cb;
  };
  template <typename Cb, typename... Args>
  void notify(std::vector<Observer<Cb>>& list, Args&&... args);
  int scanForward(int from) const;

  SongListPtr current_ = std::make_shared<SongList>();
  SongListPtr ordered_;
  PlayMode mode_ = PlayMode::listLoop;
  RandomGenerator random_;
  PlayerHooks hooks_;
  ObserverId nextId_ = 1;
  std::vector<Observer<ListCallback>> listModify_;
  std::vector<Observer<SongChangeCallback>> songChange_;
  std::vector<Observer<SongsDeletedCallback>> songsDeleted_;
};
