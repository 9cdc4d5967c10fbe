/*
 * Builds catalogue requests for the playlist square, fetches its category tabs and pages through
 * each tab's playlists. readAnswer turns a missing answer, a failed code, absent data or a parse
 * error into one error text. loadTabs and loadPage log that text and report failure.
 */
#include "models/playlist/playlist_square.h"

#include <QDebug>

#include "data/catalogue_log.h"
#include "http/service_context.h"
#include "models/playlist/catalogue_request.h"

namespace {

CatalogueRequest tabsRequest() {
  return makeCatalogueRequest(QStringLiteral("service/finds/playlist"), {}, true);
}

// rn is always kPageSize, the same 50 that loadPage divides by.
CatalogueRequest tabPageRequest(const SonglistAggregationItemData& tab, int pn) {
  if (const auto cate = tab.categoryNumber())
    return makeCatalogueRequest(QStringLiteral("service/category/%1/playlist").arg(*cate),
                                {queryPair("pn", pn), queryPair("rn", SquareTabModel::kPageSize)});
  return makeCatalogueRequest(QStringLiteral("service/category/playlist"),
                              {{QStringLiteral("sort"), tab.cateId},
                               queryPair("pn", pn),
                               queryPair("rn", SquareTabModel::kPageSize),
                               queryPair("uid", ServiceContext::userId())});
}

// Log text only. Example: {pn: 2, rn: 50}.
QString queryText(const CatalogueRequest& r) {
  QStringList parts;
  for (const auto& [k, v] : r.query) parts << k + QStringLiteral(": ") + v;
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// The answer's data read by fn; the error's text, empty when it was read.
template <typename Fn>
QString readAnswer(const std::optional<CatalogueReply>& reply, Fn fn) {
  if (!reply) return QStringLiteral("no answer");
  if (!reply->isSuccess()) return QStringLiteral("result.code not 200");
  // Every exception, including the missing-data one, becomes the returned text; whatever fn
  // assigned before throwing stays assigned.
  try {
    const JsonReader::Json* data = reply->dataValue();
    if (!data) throw JsonReader::Error("data", "missing");
    fn(*data);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

}  // namespace

namespace PlaylistSquare {

QCoro::Task<std::optional<SonglistAggregationData>> loadTabs() {
  auto reply = co_await CatalogueService::get(tabsRequest());
  SonglistAggregationData tabs;
  QString error = readAnswer(reply, [&](const auto& d) {
    tabs = SonglistAggregationData::fromJson(d);
    // Throwing sends an empty tab list down the same logged failure path.
    if (!tabs.lists || tabs.lists->isEmpty()) throw std::runtime_error("empty");
  });
  if (!error.isEmpty()) {
    CatalogueLog::error(QStringLiteral("net"), QStringLiteral("err"),
                        QStringLiteral("songlist aggregation : ") + error);
    co_return std::nullopt;
  }
  co_return tabs;
}

}  // namespace PlaylistSquare

// The arguments are copied out and self is released before the network wait, so only a weak
// pointer is held meanwhile and the coroutine never keeps the model alive.
QCoro::Task<PageLoad> SquareTabModel::loadPage(std::shared_ptr<SquareTabModel> self) {
  const CatalogueRequest request = tabPageRequest(self->m_tab, self->m_data.pn);
  const SonglistAggregationItemData tab = self->m_tab;
  std::weak_ptr<SquareTabModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(request);
  auto model = weak.lock();
  if (!model) co_return PageLoad::Failed;
  SonglistListData page;
  const QString error =
      readAnswer(reply, [&](const auto& d) { page = SonglistListData::fromJson(d); });
  if (!error.isEmpty()) {
    CatalogueLog::error(QStringLiteral("DetailPage"), tab.title,
                        QStringLiteral("param = ") + queryText(request) +
                            QStringLiteral(" - id = ") + tab.cateId + QStringLiteral(" - err:") +
                            error);
    co_return PageLoad::Failed;
  }
  model->m_data.playLists.append(page.playLists);
  model->m_data.total = page.total;
  // Example: total 120 gives 120 / 50 + 1 = 3. pn 1 and pn 2 answer More, and pn 3 answers NoMore.
  if (model->m_data.pn < page.total / kPageSize + 1) {
    model->m_data.pn += 1;
    co_return PageLoad::More;
  }
  co_return PageLoad::NoMore;
}
