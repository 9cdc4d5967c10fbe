#pragma once

// Creating a new own playlist from a set of songs (the create-playlist
// dialog's confirm step): create it on the service, put it first among the
// user's own playlists, add the songs, tell the user, and send the operation
// record "LIR_CREATE_SONGLIST".
//
// The steps it builds on belong to the own-playlist code and the App core;
// they are passed in (PlaylistCreateSteps, by default the App's own) so that
// this flow is the same in the App and in tests.

#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/song.h"
#include "utils/json_reader.h"

struct PlaylistCreateSteps {
  using Json = JsonReader::Json;
  // The service call with {"name", "private"}; answers the new list's id as
  // text, or nothing. May throw: that is a failed creation.
  std::function<QCoro::Task<std::optional<QString>>(Json params)> createPlaylist;
  // Puts the new list first among the user's own playlists.
  std::function<void(qint64 id, const QString& name, bool isPrivate)> newOnePlayListAddMySelf;
  // Adds the songs to the list and shows its own messages.
  std::function<void(qint64 id, const QList<SongPtr>& songs)> submitAddSongToPlaylist;
  std::function<void(const QString& text)> toast;
  // The operation record (act, fields).
  std::function<void(const QString& act, const Json& fields)> sendRecord;

  // The App's steps: MyPlayListUtil's create, add-own-list and add-songs
  // operations, the App's toast and the operation log.
  static PlaylistCreateSteps app();
};

// An id text that is not a decimal integer counts as a failed creation.
QCoro::Task<> createPlaylist(QString name, bool isPrivate, QList<SongPtr> songs,
                             PlaylistCreateSteps steps = PlaylistCreateSteps::app());
// What the create-playlist dialog calls.
QCoro::Task<> addSongsToNewListCallBack(QString name, bool isPrivate, QList<SongPtr> songs,
                                        PlaylistCreateSteps steps = PlaylistCreateSteps::app());
