#pragma once

// The kind of a song list; the JSON key "type" holds the index.
enum class SongListType : int {
  song = 0,
  album = 1,
  artist = 2,
  ranking = 3,
  myFav = 4,
  radio = 5,
  topic = 6,
  voiceRoom = 7,
  ai = 8,
  playing = 9,
};
constexpr int kSongListTypeCount = 10;
