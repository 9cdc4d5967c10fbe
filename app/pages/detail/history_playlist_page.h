#pragma once

// The play history ("recentPlayPage", the left menu's "最近播放"): the
// locally kept history list (id -5, "最近播放") without any request; it is
// Succeed at once and follows HistoryPlaylistEvent.

#include "pages/detail/base_playlist_page.h"

class HistoryPlaylistPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using BasePlaylistPage::BasePlaylistPage;

 protected:
  void initState() override;
  void initPageData() override;
  void doGetListInfo(bool initRequest) override;

 private:
  void takeHistory();
};
