/*
 * Non-template helpers shared by every result tab: page request building, the fallback to the
 * Store's keyword model, and failure logging.
 */
#include "models/search/search_result_tab.h"

#include "data/catalogue_log.h"
#include "models/provider_store.h"

namespace SearchTabDetail {

CatalogueRequest pageRequest(const QString& path, int pn, const QString& keyword, int correct) {
  // rn is always the page size of 50, the same constant for every tab type.
  return makeCatalogueRequest(path, {queryPair("pn", pn),
                                     queryPair("rn", SearchResultSongTab::kPageSize),
                                     {QStringLiteral("keyword"), keyword},
                                     queryPair("correct", correct)});
}

const SearchKeywordModel* keywordModel(const SearchKeywordModel* given) {
  return given ? given : Store::searchKeywordModel;
}

void logFailure(int tabNumber, const QString& keyword, const QString& error) {
  static const char* const kTitles[] = {"歌曲", "歌单", "专辑", "歌手"};
  // Tab numbers 0 to 3 pick a fixed title; any other number is logged as itself, for example 7 as
  // "7".
  const QString title = tabNumber >= 0 && tabNumber < 4 ? QString::fromUtf8(kTitles[tabNumber])
                                                        : QString::number(tabNumber);
  CatalogueLog::error(QStringLiteral("search"), title,
                      QStringLiteral("key:") + keyword + QStringLiteral(" - err:") + error);
}

}  // namespace SearchTabDetail
