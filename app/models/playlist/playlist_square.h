#pragma once

// The playlist square: its category tabs ("service/finds/playlist") and, per
// tab, the playlists collected page by page, 50 at a time.
//
// A tab whose cateId is a decimal integer pages through
// "service/category/<cateId>/playlist" (pn, rn); any other tab through
// "service/category/playlist" (sort = cateId, pn, rn, uid: the logged-in
// user's id, -1 without one).

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/playlist_data.h"
#include "models/playlist/details_song_list_model.h"

namespace PlaylistSquare {
// The tabs, in the answer's order. Nothing on a missing answer, a code other
// than "200", an answer that cannot be read or one without any tab: the page
// then shows its error view, whose retry asks again.
QCoro::Task<std::optional<SonglistAggregationData>> loadTabs();
}  // namespace PlaylistSquare

// One tab of the square: its category and the playlists read so far. A plain
// object owned by its view; loadPage drops the answer when the view (the
// last owner) has gone meanwhile.
class SquareTabModel {
 public:
  static constexpr int kPageSize = 50;

  explicit SquareTabModel(SonglistAggregationItemData tab) : m_tab(std::move(tab)) {}

  const SonglistAggregationItemData& tab() const { return m_tab; }
  // total as the last answer gave it, pn the next page to ask for (from 1),
  // playLists every playlist read so far.
  const SonglistListData& data() const { return m_data; }

  // Asks for page data().pn and appends its playlists. More (pn has moved
  // on) while pn < floor(total / 50) + 1 for the answer's total, else NoMore.
  // A missing answer, a code other than "200" or an answer that cannot be
  // read is Failed and changes nothing, so a retry asks for the same page.
  static QCoro::Task<PageLoad> loadPage(std::shared_ptr<SquareTabModel> self);

 private:
  SonglistAggregationItemData m_tab;
  SonglistListData m_data;
};
