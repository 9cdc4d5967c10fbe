#pragma once

// The AI playlist page ("detailAIPage"): one signed request,
// "service/home/aiPlaylistDetail?index=<id>"; its title (breakable anywhere)
// names the list, its subtitle is the description (no line limit). An
// answer without "musicList" fails a first load.

#include "pages/detail/base_playlist_page.h"

class DetailAIPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using BasePlaylistPage::BasePlaylistPage;
  int descLines() const override { return 0; }

 protected:
  void initPageData() override;
  void doGetListInfo(bool initRequest) override;

 private:
  QCoro::Task<> songs(bool initRequest);
};
