#pragma once

// The album page ("detailAlbumPage"): the album's header from
// "service/album/<id>" (a missing answer, a code other than "200" or an
// answer without albumInfo fails the page) and its songs page by page from
// "service/album/music/<id>". The creator line shows the release date, the
// description line the album's text.

#include "pages/detail/base_playlist_page.h"

class DetailAlbumPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using BasePlaylistPage::BasePlaylistPage;
  QString subKind() const override { return QStringLiteral("text"); }
  QString subText() const override;

 protected:
  void initPageData() override;
  void doGetHeaderInfo(bool initRequest) override;
  void doGetListInfo(bool initRequest) override;

 private:
  QCoro::Task<> header();
  QCoro::Task<> songs(bool initRequest);
};
