#pragma once

// The playlist page ("detailPlaylistPage"): the header from
// "service/playlist/info/<id>" (any answer counts; only a missing answer
// fails) and the songs page by page from "service/playlist/<id>/musicList"
// (100 a page, the next page by load-more).

#include "pages/detail/base_playlist_page.h"

class DetailPlaylistPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using BasePlaylistPage::BasePlaylistPage;

 protected:
  void doGetHeaderInfo(bool initRequest) override;
  void doGetListInfo(bool initRequest) override;

 private:
  QCoro::Task<> header();
  QCoro::Task<> songs(bool initRequest);
};
