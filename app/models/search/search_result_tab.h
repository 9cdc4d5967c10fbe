#pragma once

// SearchResultTab: the loading side of one result tab of a search (songs,
// playlists, albums or artists): asks the service for the tab's pages of 50
// and keeps them in a SearchResultModel.
//
//   auto tab = std::make_shared<SearchResultSongTab>(keyword, QStringLiteral("搜索->歌曲"));
//   SearchLoad first = co_await tab->load(true);   // page 0, a new trace id
//   SearchLoad more = co_await tab->load(false);   // the next page
//
// Every request sends "pn" (the model's next page, 0 while there is none),
// "rn" 50, "keyword" (the tab's keyword) and "correct" (of the search
// keyword model). A first request (initRequest) records the time that the
// tab's search trace id is made of (SearchUtil::getTID with the search
// keyword model's current keyword). A tab is held by a shared pointer; an
// answer that arrives after the last owner went is dropped.

#include <QDateTime>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/search_data.h"
#include "models/playlist/catalogue_request.h"
#include "models/search/search_keyword_model.h"
#include "utils/app_clock.h"

// Outcome of one page request.
enum class SearchLoad {
  Failed,      // no answer, or an answer that cannot be read: nothing changed
  Unchanged,   // the service answered a code other than "200": nothing changed
  Results,     // the page held results, which were stored
  Empty,       // the page held none: no data (first page) or no more pages
  Superseded,  // a refresh (reset or first request) came after it: dropped
};

namespace SearchTabDetail {
// The tab's number (its position among the result tabs) and its path.
template <typename Page>
struct Kind;
template <>
struct Kind<SearchResultSongData> {
  static constexpr int number = 0;
  static QString path() { return QStringLiteral("search/music/list"); }
  static SearchResultSongData read(const JsonReader::Json& d, const QString& tid,
                                   const QString& pSrc) {
    return SearchResultSongData::fromJson(d, tid, pSrc);
  }
};
template <>
struct Kind<SearchResultListData> {
  static constexpr int number = 1;
  static QString path() { return QStringLiteral("search/playlist/list"); }
  static SearchResultListData read(const JsonReader::Json& d, const QString& tid, const QString&) {
    return SearchResultListData::fromJson(d, tid);
  }
};
template <>
struct Kind<SearchResultAlbumData> {
  static constexpr int number = 2;
  static QString path() { return QStringLiteral("search/album/list"); }
  static SearchResultAlbumData read(const JsonReader::Json& d, const QString& tid, const QString&) {
    return SearchResultAlbumData::fromJson(d, tid);
  }
};
template <>
struct Kind<SearchResultArtistData> {
  static constexpr int number = 3;
  static QString path() { return QStringLiteral("search/artist/list"); }
  static SearchResultArtistData read(const JsonReader::Json& d, const QString&,
                                     const QString& pSrc) {
    return SearchResultArtistData::fromJson(d, pSrc);
  }
};

CatalogueRequest pageRequest(const QString& path, int pn, const QString& keyword, int correct);
// The keyword model of the tabs: the given one, else the Store's.
const SearchKeywordModel* keywordModel(const SearchKeywordModel* given);
void logFailure(int tabNumber, const QString& keyword, const QString& error);
}  // namespace SearchTabDetail

template <typename Page>
class SearchResultTab : public std::enable_shared_from_this<SearchResultTab<Page>> {
  using Kind = SearchTabDetail::Kind<Page>;

 public:
  static constexpr int kPageSize = 50;
  static constexpr int kNumber = Kind::number;

  // keywords: the search keyword model ("correct", the trace id's keyword);
  // nullptr means the Store's.
  SearchResultTab(QString keyword, QString pSrc, const SearchKeywordModel* keywords = nullptr)
      : m_keyword(std::move(keyword)), m_pSrc(std::move(pSrc)), m_keywords(keywords) {}

  const QString& keyword() const { return m_keyword; }
  // None until the first answer with code "200".
  const std::optional<SearchResultModel<Page>>& model() const { return m_model; }
  // When the current search of this tab started (its first request).
  const QDateTime& dateTime() const { return m_dateTime; }
  QString tid() const {
    const SearchKeywordModel* k = SearchTabDetail::keywordModel(m_keywords);
    return SearchUtil::getTID(m_dateTime, k ? k->keyword() : m_keyword);
  }
  // Forgets the results: the next load starts again at page 0. An answer
  // still on its way is dropped (Superseded).
  void reset() {
    m_model.reset();
    ++m_generation;
  }

  QCoro::Task<SearchLoad> load(bool initRequest) {
    if (initRequest) {
      m_dateTime = AppClock::now();
      ++m_generation;
    }
    const quint64 generation = m_generation;
    const SearchKeywordModel* k = SearchTabDetail::keywordModel(m_keywords);
    const CatalogueRequest request = SearchTabDetail::pageRequest(
        Kind::path(), m_model ? m_model->nextPn() : 0, m_keyword, k ? k->correct() : 1);
    std::weak_ptr<SearchResultTab> weak = this->weak_from_this();
    auto reply = co_await CatalogueService::get(request);
    auto self = weak.lock();
    if (!self) co_return SearchLoad::Failed;
    // A page of an earlier search of the tab (a load-more that a refresh
    // overtook) must not land in the new results.
    if (self->m_generation != generation) co_return SearchLoad::Superseded;
    if (!reply) {
      SearchTabDetail::logFailure(kNumber, m_keyword, QStringLiteral("no answer"));
      co_return SearchLoad::Failed;
    }
    if (!reply->isSuccess()) co_return SearchLoad::Unchanged;
    co_return self->take(*reply);
  }

 private:
  SearchLoad take(const CatalogueReply& reply) {
    if (!m_model) m_model.emplace();
    try {
      const JsonReader::Json* data = reply.dataValue();
      if (!data) throw JsonReader::Error("data", "missing");
      Page page = Kind::read(*data, tid(), m_pSrc);
      if (!page.resultList) throw JsonReader::Error("resultList", "missing");
      if constexpr (std::is_same_v<Page, SearchResultSongData>) {
        const auto& held = m_model->value();
        if (page.duplicate && held && held->resultList) page.makeDuplicate(*held->resultList);
      }
      if (page.resultList->isEmpty()) return SearchLoad::Empty;
      m_model->setValue(page);
    } catch (const std::exception& e) {
      SearchTabDetail::logFailure(kNumber, m_keyword, QString::fromUtf8(e.what()));
      return SearchLoad::Failed;
    }
    return SearchLoad::Results;
  }

  QString m_keyword;
  QString m_pSrc;
  const SearchKeywordModel* m_keywords;
  QDateTime m_dateTime = AppClock::now();
  std::optional<SearchResultModel<Page>> m_model;
  quint64 m_generation = 0;
};

using SearchResultSongTab = SearchResultTab<SearchResultSongData>;
using SearchResultSongListTab = SearchResultTab<SearchResultListData>;
using SearchResultAlbumTab = SearchResultTab<SearchResultAlbumData>;
using SearchResultArtistTab = SearchResultTab<SearchResultArtistData>;
