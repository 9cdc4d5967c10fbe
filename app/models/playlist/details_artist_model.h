#pragma once

// DetailsArtistModel: the state of an artist page: the artist header, the
// songs and the albums read so far. Listenable (changed()), but its setters
// notify nobody: the page redraws after each step.

#include <QObject>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/detail_data.h"
#include "models/playlist/details_song_list_model.h"

class DetailsArtistModel : public QObject {
  Q_OBJECT
 public:
  // The artist page counts pages of 20.
  static constexpr int kPageSize = 20;

  DetailsArtistModel(qint64 id, QString searchTID, QObject* parent = nullptr);

  qint64 id() const { return m_id; }
  const QString& searchTID() const { return m_searchTID; }
  const std::optional<DetailsArtistInfo>& artistInfo() const { return m_artistInfo; }
  const std::optional<DetailsArtistSongs>& artistSongList() const { return m_artistSongList; }
  const std::optional<AlbumListData>& artistAlbumList() const { return m_artistAlbumList; }

  // Stores the header; its ArtistInfo takes the model's search trace id.
  void setArtistInfo(DetailsArtistInfo info);
  // The first page is stored; a later page gives its pn and appends its
  // items. Throws std::logic_error when either page has no item list.
  void setArtistSongList(const DetailsArtistSongs& page);
  void setArtistAlbumList(const AlbumListData& page);

  // "service/artist/<id>". A code other than "200" changes nothing; a
  // missing answer or a bad header fails.
  QCoro::Task<bool> loadHeader();
  // Page pn of "service/artist/music/<id>" (artistId, pn, rn 20). More pages
  // follow while pn < floor(total / 20) + 1.
  QCoro::Task<PageLoad> loadSongs(int pn, QString pSrc);
  // Page pn of "service/artist/album/<id>" (pn, rn 20); an empty answer is
  // the end.
  QCoro::Task<PageLoad> loadAlbums(int pn);
  // The page a load-more asks for: the stored page's pn + 1 (1 when none).
  int nextSongPage() const;
  int nextAlbumPage() const;

 Q_SIGNALS:
  void changed();

 private:
  qint64 m_id;
  QString m_searchTID;
  std::optional<DetailsArtistInfo> m_artistInfo;
  std::optional<DetailsArtistSongs> m_artistSongList;
  std::optional<AlbumListData> m_artistAlbumList;
};
