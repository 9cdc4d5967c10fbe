/*
 * Backs the search box and its hint panel. textChanged and doSearch feed getSearchTipData, which
 * keeps the current text and the service's tip reply. rows, rowTexts and panelHeight derive the
 * panel from that text, the tip data and the keyword model on every read, and each state change
 * ends in panelChanged so the view reads them again. openPanel and closePanel pair the
 * SearchHintKeyDownEvent subscription with the selection state (m_curIndex, m_selectedText), so
 * arrow keys move the selection only while the panel is open. Hooks carries the keyword model,
 * route history, toast, navigation and test-entry actions; the one-argument constructor fills them
 * from the app's singletons and build settings.
 */
#include "pages/search/hint/search_text_field_hint_model.h"

#include <QDebug>
#include <QPointer>
#include <Qt>

#include "config/test_entry_switch.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/playlist/catalogue_request.h"
#include "models/provider_store.h"
#include "models/search/search_keyword_model.h"
#include "pages/search/search_route.h"
#include "route/page_routers.h"
#include "utils/build_settings.h"
#include "utils/string_extension.h"
#include "utils/utils.h"

namespace {

CatalogueRequest tipRequest(const QString& text) {
  return makeCatalogueRequest(QStringLiteral("search/tip/v2/list"),
                              {{QStringLiteral("keyword"), text}});
}

// Only tag types 1, 2 and 4 have a picture. Any other value, 0 and 3 included, gives an empty
// string.
QString tagPicture(int tagType) {
  switch (tagType) {
    case 1:
      return QStringLiteral("assets/images/search/icon_tip_lyric.png");
    case 2:
      return QStringLiteral("assets/images/search/icon_tip_new.png");
    case 4:
      return QStringLiteral("assets/images/search/icon_tip_hot.png");
    default:
      return {};
  }
}

// keywords is left null, so keywords() falls back to Store::searchKeywordModel on each call.
SearchTextFieldHintModel::Hooks appHooks() {
  SearchTextFieldHintModel::Hooks h;
  h.history = RouteControlManager::instance();
  h.toast = [](const QString& t) { StringExt::toast(t); };
  h.push = [](const QString& route, const RouteArgs& args) { pushInnerNamed(route, args); };
  h.turnOnTestEntry = [] { TestEntrySwitch::instance()->turnOn(); };
  // doSearch skips either access text while it is empty.
  h.debugAccessText = BuildSettings::value(QStringLiteral("search/debugAccessText"));
  h.debugAccessTextFullWidth =
      BuildSettings::value(QStringLiteral("search/debugAccessTextFullWidth"));
  return h;
}

}  // namespace

SearchTextFieldHintModel::SearchTextFieldHintModel(QObject* parent)
    : SearchTextFieldHintModel(appHooks(), parent) {}

SearchTextFieldHintModel::SearchTextFieldHintModel(Hooks hooks, QObject* parent)
    : ThemeState(parent), m_hooks(std::move(hooks)) {
  initState(nullptr, m_hooks.history);
  // A theme rebuild is forwarded as panelChanged so that the panel redraws.
  connect(this, &ThemeState::rebuild, this, &SearchTextFieldHintModel::panelChanged);
  // Connected once here, so a keyword model that appears in Store later never triggers a redraw.
  if (SearchKeywordModel* k = keywords())
    connect(k, &SearchKeywordModel::changed, this, &SearchTextFieldHintModel::panelChanged);
}

SearchTextFieldHintModel::~SearchTextFieldHintModel() {
  dispose();
}

SearchKeywordModel* SearchTextFieldHintModel::keywords() const {
  return m_hooks.keywords ? m_hooks.keywords : Store::searchKeywordModel;
}

QString SearchTextFieldHintModel::panelMode() const {
  return m_currentText.isEmpty() ? QStringLiteral("default") : QStringLiteral("keyword");
}

// number counts only non-head rows, which keeps it equal to the index in rowTexts. For example, 3
// hot words and 2 history entries give head, 0, 1, 2, head, 3, 4, while rowTexts has 5 entries.
QVariantList SearchTextFieldHintModel::rows() const {
  QVariantList out;
  int number = 0;
  auto row = [&](const QString& text, const QString& tag) {
    out.append(QVariantMap{{"head", false},
                           {"text", text},
                           {"shownText", Utils::breakWord(text)},
                           {"number", number++},
                           {"tag", tag}});
  };
  auto head = [&](const QString& text, bool withDelete) {
    out.append(QVariantMap{{"head", true}, {"text", text}, {"delete", withDelete}});
  };
  if (!m_currentText.isEmpty()) {
    // A text with no suggestions gives no rows at all, not even the head row, which matches a
    // panelHeight of 0.
    if (!m_tipData || !m_tipData->resultList || m_tipData->resultList->isEmpty()) return out;
    head(QStringLiteral("搜索"), false);
    for (const ResultList& r : *m_tipData->resultList) row(r.relword, tagPicture(r.tagType));
    return out;
  }
  const SearchKeywordModel* k = keywords();
  if (!k) return out;
  if (k->hotData() && k->hotData()->hotWord && !k->hotData()->hotWord->isEmpty()) {
    head(QStringLiteral("热门搜索"), false);
    for (const HotKeywordItem& h : *k->hotData()->hotWord) row(h.key, {});
  }
  if (!k->historyKeywords().isEmpty()) {
    head(QStringLiteral("搜索历史"), true);
    for (const QString& h : k->historyKeywords()) row(h, {});
  }
  return out;
}

QStringList SearchTextFieldHintModel::rowTexts() const {
  QStringList out;
  for (const QVariant& r : rows()) {
    const QVariantMap m = r.toMap();
    if (!m.value("head").toBool()) out.append(m.value("text").toString());
  }
  return out;
}

double SearchTextFieldHintModel::panelHeight() const {
  if (!m_currentText.isEmpty()) {
    const int n = m_tipData && m_tipData->resultList ? int(m_tipData->resultList->size()) : 0;
    // One head row plus n rows plus 10 of padding. For example, 3 tips give 3*36 + 10 + 36 = 154,
    // and 0 tips give 0.
    return n == 0 ? 0 : n * kRowHeight + 10 + kRowHeight;
  }
  const SearchKeywordModel* k = keywords();
  // With nothing to show the height is 10. For example, 5 hot words give (5+1)*36 + 10 = 226, and
  // 2 history entries then add 2*36 + 36 = 108, for 334.
  double h = 10;
  if (k && k->hotData() && k->hotData()->hotWord && !k->hotData()->hotWord->isEmpty())
    h = (k->hotData()->hotWord->size() + 1) * kRowHeight + 10;
  if (k && !k->historyKeywords().isEmpty())
    h += k->historyKeywords().size() * kRowHeight + kRowHeight;
  return h;
}

void SearchTextFieldHintModel::setDeleteHover(bool hover) {
  // An unchanged value emits nothing.
  if (m_deleteHover == hover) return;
  m_deleteHover = hover;
  emit panelChanged();
}

void SearchTextFieldHintModel::textChanged(const QString& text) {
  // Runs immediately and is not awaited, so each keystroke starts its own request, and older ones
  // are left running.
  GuardedZone::guarded(getSearchTipData(text));
}

QCoro::Task<> SearchTextFieldHintModel::getSearchTipData(QString text) {
  // The same text sends no second request.
  if (text == m_currentText) co_return;
  m_currentText = text;
  // Only an empty text drops the tips. A new non-empty text keeps the previous text's suggestions
  // in tipData until its own answer arrives.
  if (text.isEmpty()) m_tipData.reset();
  // Runs before the request so the mode switch and the selection reset show at once.
  rebuildPanel();
  QPointer<SearchTextFieldHintModel> self(this);
  try {
    const std::optional<CatalogueReply> reply = co_await CatalogueService::get(tipRequest(text));
    if (!self) co_return;
    // A failed or unsuccessful reply leaves the previous tips in place and logs nothing.
    if (!reply || !reply->isSuccess()) co_return;
    // An answer for a text the box no longer shows would replace the
    // suggestions of the newer text.
    if (text != m_currentText) co_return;
    // A reply without data is parsed as an empty object.
    m_tipData = SearchTipData::fromJson(reply->dataValue() ? *reply->dataValue()
                                                           : JsonReader::Json::object());
    rebuildPanel();
  } catch (const std::exception& e) {
    // The error goes only to debug output, and the panel keeps its last state.
    qDebug().noquote() << QStringLiteral("search tip: ") + QString::fromUtf8(e.what());
  }
}

void SearchTextFieldHintModel::focusChanged(bool focused) {
  if (focused)
    openPanel();
  else
    closePanel();
  // Emitted even when the open state did not change.
  emit panelChanged();
}

void SearchTextFieldHintModel::openPanel() {
  if (m_panelOpen) return;
  m_panelOpen = true;
  // -1 means no selection. From -1, Down gives clamp(0) = 0 and Up gives clamp(-2) = 0, so either
  // key takes the first row.
  m_curIndex = -1;
  // The subscription is stored so that closePanel can cancel it.
  m_keyDown = eventBus().on<SearchHintKeyDownEvent>(
      this, [this](const SearchHintKeyDownEvent& e) { onKeyDown(e.increase); });
  if (m_currentText.isEmpty()) {
    SearchKeywordModel* k = keywords();
    // Hot words are fetched only when the model has none and the box is empty.
    if (k && !k->hotData()) {
      QPointer<SearchTextFieldHintModel> self(this);
      // self and k are passed as parameters, not captures, so they are copied into the coroutine
      // frame and outlive the temporary lambda.
      GuardedZone::guarded([](QPointer<SearchTextFieldHintModel> self,
                              QPointer<SearchKeywordModel> k) -> QCoro::Task<> {
        co_await k->getSearchHotKeywordData();
        if (self) emit self->panelChanged();
      }(self, k));
    }
  }
}

void SearchTextFieldHintModel::closePanel() {
  if (!m_panelOpen) return;
  m_panelOpen = false;
  // Once cancelled, Down and Up events fired by keyPressed reach nothing.
  m_keyDown.cancel();
  // The panel's state goes: the box forgets the selection.
  m_selectedText.clear();
  m_curIndex = -1;
}

void SearchTextFieldHintModel::rebuildPanel() {
  // Closing and reopening clears the selection and resubscribes. A closed panel is only redrawn.
  if (m_panelOpen) {
    closePanel();
    openPanel();
  }
  emit panelChanged();
}

bool SearchTextFieldHintModel::keyPressed(int key) {
  switch (key) {
    case Qt::Key_Escape:
      closePanel();
      emit panelChanged();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (m_selectedText.isEmpty()) return false;
      {
        // Copied because doSearch's closePanel clears m_selectedText. Passing the member by
        // reference would empty the text before the navigation and setKeyword use it.
        const QString text = m_selectedText;
        doSearch(text);
        m_selectedText.clear();
      }
      return true;
    case Qt::Key_Down:
      // Sent through the bus; only an open panel's subscription calls onKeyDown.
      eventBus().fire(SearchHintKeyDownEvent(true));
      return true;
    case Qt::Key_Up:
      eventBus().fire(SearchHintKeyDownEvent(false));
      return true;
    default:
      return false;
  }
}

void SearchTextFieldHintModel::onKeyDown(bool increase) {
  const QStringList texts = rowTexts();
  if (texts.isEmpty()) return;
  // The selection stops at the ends. With 4 rows at index 3, Down stays at 3, and at 0, Up stays
  // at 0.
  m_curIndex = std::clamp(m_curIndex + (increase ? 1 : -1), 0, int(texts.size()) - 1);
  m_selectedText = texts.at(m_curIndex);
  qDebug().noquote() << QStringLiteral("curIndex = ") + QString::number(m_curIndex);
  emit panelChanged();
}

void SearchTextFieldHintModel::hoverRow(int number) {
  m_curIndex = number;
  // In default mode, hovering drops the keyboard selection so Enter then passes on; in keyword
  // mode the selection stays.
  if (m_currentText.isEmpty()) m_selectedText.clear();
  emit panelChanged();
}

void SearchTextFieldHintModel::leaveRow(int number) {
  // A late leave from the previously hovered row is ignored once another row is hovered.
  if (m_curIndex != number) return;
  m_curIndex = -1;
  emit panelChanged();
}

void SearchTextFieldHintModel::clickRow(int number) {
  const QStringList texts = rowTexts();
  // number is the rows() "number", which indexes rowTexts.
  if (number < 0 || number >= texts.size()) return;
  qDebug().noquote() << texts.at(number);
  doSearch(texts.at(number));
}

void SearchTextFieldHintModel::deleteHistory() {
  if (SearchKeywordModel* k = keywords()) k->deleteKeywords();
  emit panelChanged();
}

void SearchTextFieldHintModel::doSearch(const QString& text) {
  if (text.isEmpty()) {
    if (m_hooks.toast) m_hooks.toast(QStringLiteral("请输入要搜索的内容"));
    return;
  }
  const QString trimmed = text.trimmed();
  // Only the comparison uses the trimmed text; the search itself uses the text as given.
  if ((!m_hooks.debugAccessText.isEmpty() && trimmed == m_hooks.debugAccessText) ||
      (!m_hooks.debugAccessTextFullWidth.isEmpty() &&
       trimmed == m_hooks.debugAccessTextFullWidth)) {
    if (m_hooks.turnOnTestEntry) m_hooks.turnOnTestEntry();
    return;
  }
  // getSearchTipData runs synchronously up to its first await, so the current text and the panel
  // are already updated here.
  GuardedZone::guarded(getSearchTipData(text));
  m_currentText = text;
  emit boxTextRequested(text);
  emit unfocusRequested();
  // closePanel returns at once if the focus loss has already closed the panel.
  closePanel();
  emit panelChanged();
  if (m_hooks.push)
    m_hooks.push(QStringLiteral("searchResultDefaultPage"),
                 SearchRoute::args(text, QStringLiteral("top")));
  // The keyword model records the text last, after navigation.
  if (SearchKeywordModel* k = keywords()) k->setKeyword(text);
}
