#pragma once

// SearchKeywordModel: the App's one search state: the keyword of the last
// search, the search history that survives restarts (preference
// "searchHistory"), the service's hot words and the hint text.
//
// It notifies (changed) after init has loaded a stored history and after
// every keyword change, and at no other time.

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "data/search_data.h"
#include "utils/json_reader.h"

struct SearchStoreData {
  using Json = JsonReader::Json;
  static QString defaultHintText();

  QStringList historyKeywords;  // newest first, at most 5 after any change
  QString hintText = defaultHintText();

  static SearchStoreData fromJson(const Json& obj);
  Json toJson() const;  // "historyKeywords", "hintText"
};

// Where the model keeps "searchHistory": the App's preferences store
// (SpUtil, the default), or a test double. read answers the empty text when
// the key is absent; writes are not awaited.
struct SearchPrefs {
  std::function<QString(const QString& key)> read;
  std::function<void(const QString& key, const QString& value)> write;
  std::function<void(const QString& key)> remove;

  static SearchPrefs spUtil();
};

class SearchKeywordModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString keyword READ keyword NOTIFY changed)
  Q_PROPERTY(QStringList historyKeywords READ historyKeywords NOTIFY changed)
  Q_PROPERTY(QString hintText READ hintText NOTIFY changed)
 public:
  static constexpr int kMaxHistory = 5;
  static constexpr int kMaxHotWords = 5;

  explicit SearchKeywordModel(SearchPrefs prefs = SearchPrefs::spUtil(), QObject* parent = nullptr);

  const QString& keyword() const { return m_keyword; }
  QStringList historyKeywords() const { return m_store.historyKeywords; }
  QString hintText() const { return m_store.hintText; }
  const SearchStoreData& searchStore() const { return m_store; }
  int correct() const { return m_correct; }
  int keyFrom() const { return m_keyFrom; }
  const std::optional<SearchHotData>& hotData() const { return m_hotData; }

  // Loads the stored history, then starts the hot-word request without
  // waiting for it.
  void init();
  // Records a search: front of the history, exact duplicates removed.
  Q_INVOKABLE void setKeyword(const QString& text);
  void setHintText(const QString& text);
  // "search/topic/word/list"; on code "200" keeps at most 5 words and takes
  // the first as the hint text. Failures are logged and change nothing.
  QCoro::Task<> getSearchHotKeywordData();
  // Empties the history and removes the stored preference.
  Q_INVOKABLE void deleteKeywords();

 Q_SIGNALS:
  void changed();

 private:
  void store();

  SearchPrefs m_prefs;
  QString m_keyword;
  SearchStoreData m_store;
  int m_correct = 1;
  std::optional<SearchHotData> m_hotData;
  int m_keyFrom = 70004;
};

// A result tab's pages: the first page with the items of all later pages.
template <typename Page>
class SearchResultModel {
 public:
  const std::optional<Page>& value() const { return m_value; }
  // The first page is kept; later pages append their items, total becomes
  // the number of items held, and pn grows by one for a page with items.
  // Appending to or from a page without an item list (an answer without
  // "resultList") throws std::logic_error: the tab treats it as a failed
  // request.
  void setValue(const Page& page) {
    if (!m_value) {
      m_value = page;
    } else {
      if (!m_value->resultList || !page.resultList)
        throw std::logic_error("SearchResultModel: a page without resultList");
      m_value->resultList->append(*page.resultList);
      m_value->total = int(m_value->resultList->size());
    }
    if (page.resultList && !page.resultList->isEmpty()) m_value->pn += 1;
  }
  // "pn" of the next request: the kept page's pn, 0 while there is none.
  int nextPn() const { return m_value ? m_value->pn : 0; }

 private:
  std::optional<Page> m_value;
};

namespace SearchUtil {
// "<ms since the epoch>_<uuid>_<keyword>"; an empty uuid is written "0".
QString getTID(const QDateTime& requestTime, const QString& uuid, const QString& keyword);
// The same with the preference "UUID".
QString getTID(const QDateTime& requestTime, const QString& keyword);
}  // namespace SearchUtil
