#pragma once

// DetailsSongListModel: the state of a list detail page (playlist, album,
// ranking, liked songs, own playlists, history): the number of the last page
// read and the SongList that the page shows and plays, with the header
// fields and every song read so far. A plain object: it notifies nobody, the
// page redraws itself after each step.
//
// The load* operations send the page's requests and feed the answers through
// the setters. They take the model by shared pointer and drop the answer when
// the page (the last owner) has gone meanwhile.

#include <memory>

#include <qcoro/qcorotask.h>

#include "data/detail_data.h"
#include "data/song_list.h"
#include "data/song_list_info.h"

// Outcome of loading one page: failed, loaded with more pages to come, or the
// last page.
enum class PageLoad { Failed, More, NoMore };

class DetailsSongListModel {
 public:
  static constexpr int kPageSize = 100;

  int curPage = 0;
  SongList songList{0, QString()};

  // Header fields of the list the page was opened with; the songs are not
  // copied.
  void onSongListInfo(const SongList& list);
  void setSongListInfo(const SongListInfo& info);
  void setSongListSongs(const DetailsSongListSongs& page);
  void setAlbumSongs(const AlbumSongListData& page);
  // A ranking without songs changes nothing.
  void setRankingSongs(const RankingData& ranking);
  // Shares the given list's song sequence.
  void setSongListValue(const SongList& list);
  void clear();

  // Playlist header "service/playlist/info/<id>" (source = sourceType).
  // Any answer counts as loaded (a code other than "200" changes nothing);
  // only a missing answer fails.
  static QCoro::Task<bool> loadPlaylistHeader(std::shared_ptr<DetailsSongListModel> self,
                                              SongList info);
  // Next page of "service/playlist/<id>/musicList" (pn 1 while the model has
  // no songs, else curPage + 1; rn 100). The last page is the one whose
  // pageNum reaches floor(total / 100) + 1.
  static QCoro::Task<PageLoad> loadPlaylistSongs(std::shared_ptr<DetailsSongListModel> self,
                                                 SongList info, QString pSrc);
  // Album header "service/album/<id>": the album becomes the list's header.
  static QCoro::Task<bool> loadAlbumHeader(std::shared_ptr<DetailsSongListModel> self,
                                           SongList info);
  // Next page of "service/album/music/<id>" (pn curPage + 1, rn 100).
  static QCoro::Task<PageLoad> loadAlbumSongs(std::shared_ptr<DetailsSongListModel> self,
                                              SongList info, QString pSrc);
  // The one page of a ranking, "service/bang/<id>/musics" (pn 1, rn 100).
  static QCoro::Task<PageLoad> loadRankingSongs(std::shared_ptr<DetailsSongListModel> self,
                                                SongList info, QString pSrc);
  // The one page of an AI playlist, "service/home/aiPlaylistDetail" (signed,
  // index = the list's id). On code "200" with a "musicList" the list becomes
  // an AI list named by the answer's "title" (with zero-width breaks) and
  // described by its "subTitle", holding the answer's songs; anything else
  // fails and changes nothing.
  static QCoro::Task<PageLoad> loadAiSongs(std::shared_ptr<DetailsSongListModel> self,
                                           SongList info, QString pSrc);
};
