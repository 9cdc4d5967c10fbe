#pragma once

// SearchTextFieldHintModel: the search box of the navigation bar and the
// hint panel that hangs under it while it has the keyboard focus.
//
// Panel: with an empty box, the hot words ("热门搜索") and the search history
// ("搜索历史", with its delete button); with text, the service's suggestions
// for the text ("搜索", "search/tip/v2/list", unsigned). Every changed text
// asks for suggestions at once (no delay, no cancelling); an answer whose
// text is no longer the box's text is dropped, so an older answer never
// replaces a newer text's suggestions. A new answer rebuilds the open panel.
//
// Keys while the box has the focus (keyPressed answers whether the key was
// handled): Escape closes the panel, Enter with a row selected by the arrow
// keys searches that row, Down and Up move the selection (through
// SearchHintKeyDownEvent, held within the rows; from none either key takes
// the first row); every other key, and Enter without a selection, passes on
// (the box then searches its own text).
//
// doSearch: an empty text shows the toast "请输入要搜索的内容"; the debug access
// text (setting "search/debugAccessText", or its full-width variant
// "search/debugAccessTextFullWidth"), with white space around it, turns on
// the test entry and searches nothing; any other text asks for its
// suggestions, becomes the box's text, takes the focus from the box (which
// closes the panel), opens "searchResultDefaultPage" with {keyword, "top"}
// and is recorded in SearchKeywordModel (history front, 5 kept).
//
// Thread rule: App thread only.

#include <QObject>
#include <QVariantList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/search_data.h"
#include "eventbus/event_bus.h"
#include "route/route_control_manager.h"
#include "theme/theme_state.h"

class SearchKeywordModel;

class SearchTextFieldHintModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(bool panelOpen READ panelOpen NOTIFY panelChanged)
  // "default" (hot words and history) or "keyword" (suggestions).
  Q_PROPERTY(QString panelMode READ panelMode NOTIFY panelChanged)
  // The panel's rows in drawing order: {"head": true, "text", "delete"} for a
  // head row, {"head": false, "text", "number", "tag"} for a row (tag: the
  // picture of a suggestion's type, "" for none).
  Q_PROPERTY(QVariantList rows READ rows NOTIFY panelChanged)
  Q_PROPERTY(double panelHeight READ panelHeight NOTIFY panelChanged)
  Q_PROPERTY(int curIndex READ curIndex NOTIFY panelChanged)
  Q_PROPERTY(QString currentText READ currentText NOTIFY panelChanged)
  Q_PROPERTY(bool deleteHover READ deleteHover WRITE setDeleteHover NOTIFY panelChanged)
 public:
  struct Hooks {
    SearchKeywordModel* keywords = nullptr;
    RouteControlManager* history = nullptr;
    std::function<void(const QString&)> toast;
    std::function<void(const QString& route, const RouteArgs& args)> push;
    std::function<void()> turnOnTestEntry;
    QString debugAccessText;
    QString debugAccessTextFullWidth;
  };
  static constexpr double kPanelWidth = 266;
  static constexpr double kRowHeight = 36;

  explicit SearchTextFieldHintModel(QObject* parent = nullptr);
  SearchTextFieldHintModel(Hooks hooks, QObject* parent = nullptr);
  ~SearchTextFieldHintModel() override;

  bool panelOpen() const { return m_panelOpen; }
  QString panelMode() const;
  QVariantList rows() const;
  double panelHeight() const;
  int curIndex() const { return m_curIndex; }
  QString currentText() const { return m_currentText; }
  QString selectedText() const { return m_selectedText; }
  const std::optional<SearchTipData>& tipData() const { return m_tipData; }
  // The row texts the key selection walks through.
  QStringList rowTexts() const;
  bool deleteHover() const { return m_deleteHover; }
  void setDeleteHover(bool hover);

  // The box's text changed.
  Q_INVOKABLE void textChanged(const QString& text);
  // The box gained or lost the keyboard focus.
  Q_INVOKABLE void focusChanged(bool focused);
  // A key went down (or repeats) while the box has the focus: Qt::Key.
  Q_INVOKABLE bool keyPressed(int key);
  // Enter in the box, or the search icon.
  Q_INVOKABLE void doSearch(const QString& text);
  // Mouse on the panel's rows (the numbers of rows()).
  Q_INVOKABLE void hoverRow(int number);
  Q_INVOKABLE void leaveRow(int number);
  Q_INVOKABLE void clickRow(int number);
  Q_INVOKABLE void deleteHistory();

  QCoro::Task<> getSearchTipData(QString text);

 signals:
  void panelChanged();
  // The box is to show this text.
  void boxTextRequested(const QString& text);
  // The box is to give up the keyboard focus.
  void unfocusRequested();

 private:
  void openPanel();
  void closePanel();
  void rebuildPanel();
  void onKeyDown(bool increase);
  SearchKeywordModel* keywords() const;

  Hooks m_hooks;
  bool m_panelOpen = false;
  QString m_currentText;
  QString m_selectedText;
  std::optional<SearchTipData> m_tipData;
  int m_curIndex = -1;
  bool m_deleteHover = false;
  Subscription m_keyDown;
};
