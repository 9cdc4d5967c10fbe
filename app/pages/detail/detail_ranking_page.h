#pragma once

// The chart page ("detailRankingPage"): one page, the first 100 songs of
// "service/bang/<id>/musics"; no header request. The description line is
// "更新时间: " and the chart's update text. Any failure fails the page.

#include "pages/detail/base_playlist_page.h"

class DetailRankingPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using BasePlaylistPage::BasePlaylistPage;
  QString descText() const override;
  int descLines() const override { return 2; }

 protected:
  void initPageData() override;
  void doGetListInfo(bool initRequest) override;

 private:
  QCoro::Task<> songs(bool initRequest);
};
