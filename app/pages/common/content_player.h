#pragma once

// How the content pages start playback: MusicModel.play (a list from a
// position, used by the cards that play a whole list) and
// PlayListModel.playFromList (the rows and play-all buttons of the detail
// pages). Both go to the Store's models; without them (a model missing at
// start-up) the request is logged and nothing plays.
//
// Tests replace the two with recorders (setPlayersForTesting); an empty
// function restores the Store's model.

#include <functional>

#include "data/song_list.h"

namespace ContentPlayer {
using PlayFn = std::function<void(SongListPtr list, int position)>;
void musicPlay(const SongListPtr& list, int position);
void playFromList(const SongListPtr& list, int position);
void setPlayersForTesting(PlayFn musicPlay, PlayFn playFromList);
}  // namespace ContentPlayer
