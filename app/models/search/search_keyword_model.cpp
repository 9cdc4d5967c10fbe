/*
 * Keeps the search history and hint text as one JSON object under the preference key
 * "searchHistory", reached only through the SearchPrefs callbacks. init loads that object;
 * setKeyword and setHintText write the whole object back; deleteKeywords removes the key. The hot
 * words are requested once from init, trimmed, and their first word becomes the hint text.
 * SearchUtil builds the search trace id.
 */
#include "models/search/search_keyword_model.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>

#include "data/catalogue_log.h"
#include "extensions/guarded_zone.h"
#include "models/playlist/catalogue_request.h"
#include "utils/sp_util.h"

using namespace JsonReader;

namespace {
const QString kPrefKey = QStringLiteral("searchHistory");
const QString kHotWordPath = QStringLiteral("search/topic/word/list");
}  // namespace

// Binds read, write and remove to SpUtil's string preferences.
SearchPrefs SearchPrefs::spUtil() {
  return {[](const QString& k) { return SpUtil::getString(k); },
          [](const QString& k, const QString& v) { SpUtil::setString(k, v); },
          [](const QString& k) { SpUtil::remove(k); }};
}

// Hint used when nothing is stored or the stored object has no "hintText".
QString SearchStoreData::defaultHintText() {
  return QStringLiteral("林一川");
}

// Absent fields keep their defaults. A non-string history entry throws with its index in the path,
// for example "historyKeywords[2]", which discards the whole stored object.
SearchStoreData SearchStoreData::fromJson(const Json& obj) {
  SearchStoreData d;
  if (const Json* arr = optArray(obj, "historyKeywords")) {
    for (std::size_t i = 0; i < arr->size(); ++i)
      d.historyKeywords.append(
          as<QString>((*arr)[i], "historyKeywords[" + std::to_string(i) + "]"));
  }
  if (auto h = opt<QString>(obj, "hintText")) d.hintText = *h;
  return d;
}

Json SearchStoreData::toJson() const {
  Json arr = Json::array();
  for (const auto& k : historyKeywords) arr.push_back(JsonReader::toJson(k));
  Json j = Json::object();
  j["historyKeywords"] = std::move(arr);
  j["hintText"] = JsonReader::toJson(hintText);
  return j;
}

SearchKeywordModel::SearchKeywordModel(SearchPrefs prefs, QObject* parent)
    : QObject(parent), m_prefs(std::move(prefs)) {}

void SearchKeywordModel::init() {
  // A missing read callback counts as nothing stored.
  const QString text = m_prefs.read ? m_prefs.read(kPrefKey) : QString();
  if (!text.isEmpty()) {
    try {
      // m_store is replaced only when parsing and reading both succeed; on failure the defaults
      // stay and changed is not emitted.
      m_store = SearchStoreData::fromJson(parseObject(text.toStdString()));
      Q_EMIT changed();
    } catch (const std::exception& e) {
      qInfo().noquote() << QStringLiteral("read search config err ") + QString::fromUtf8(e.what());
    }
  }
  GuardedZone::guarded(
      getSearchHotKeywordData());  // not awaited: the answer only replaces hotData and the hint
}

void SearchKeywordModel::setKeyword(const QString& text) {
  // Every new keyword starts again with correct 1.
  m_correct = 1;
  m_keyword = text;
  // With history [a,b,c,d,e], setKeyword("c") gives [c,a,b,d,e]; setKeyword("f") gives
  // [f,a,b,c,d], the oldest entry being dropped to keep five.
  m_store.historyKeywords.removeAll(text);
  m_store.historyKeywords.prepend(text);
  while (m_store.historyKeywords.size() > kMaxHistory) m_store.historyKeywords.removeLast();
  store();
  Q_EMIT changed();
}

void SearchKeywordModel::setHintText(const QString& text) {
  // Rewrites the whole stored object, history included, and emits no signal.
  m_store.hintText = text;
  store();
}

// The key is removed rather than written empty; the hint text stays in memory and is stored again
// at the next write.
void SearchKeywordModel::deleteKeywords() {
  m_store.historyKeywords.clear();
  if (m_prefs.remove) m_prefs.remove(kPrefKey);
}

void SearchKeywordModel::store() {
  // Without a write callback, changes live only in memory.
  if (m_prefs.write) m_prefs.write(kPrefKey, dumpQString(m_store.toJson()));
}

QCoro::Task<> SearchKeywordModel::getSearchHotKeywordData() {
  // The object may be deleted while the request is pending, so the guard is checked after
  // resuming.
  QPointer<SearchKeywordModel> guard(this);
  try {
    auto reply = co_await CatalogueService::get(makeCatalogueRequest(kHotWordPath));
    if (!guard) co_return;
    // Thrown so that a missing answer is logged by the catch below like any other failure.
    if (!reply) throw std::runtime_error("no answer");
    // A non-success answer returns without logging and changes nothing.
    if (!reply->isSuccess()) co_return;
    SearchHotData hot =
        SearchHotData::fromJson(reply->dataValue() ? *reply->dataValue() : Json::object());
    // Eight hot words, for example, are cut to the first five.
    if (hot.hotWord && hot.hotWord->size() > kMaxHotWords) hot.hotWord->resize(kMaxHotWords);
    m_hotData = hot;
    // m_hotData is replaced even when the list is absent or empty; only then is the hint left as
    // it was.
    if (hot.hotWord && !hot.hotWord->isEmpty()) setHintText(hot.hotWord->first().key);
  } catch (const std::exception& e) {
    const QString msg = QStringLiteral("err:") + QString::fromUtf8(e.what());
    CatalogueLog::error(QStringLiteral("search"), QStringLiteral("hot word"), msg);
    qInfo().noquote() << msg;
  }
}

namespace SearchUtil {

QString getTID(const QDateTime& requestTime, const QString& uuid, const QString& keyword) {
  // A request time of 1000 ms, an empty uuid and keyword "x" give "1000_0_x".
  return QString::number(requestTime.toMSecsSinceEpoch()) + QLatin1Char('_') +
         (uuid.isEmpty() ? QStringLiteral("0") : uuid) + QLatin1Char('_') + keyword;
}

QString getTID(const QDateTime& requestTime, const QString& keyword) {
  // The uuid is read from the preferences on every call.
  return getTID(requestTime, SpUtil::getString(QStringLiteral("UUID")), keyword);
}

}  // namespace SearchUtil
