#include "pages/page_view_types.h"

#include <QQmlEngine>

#include "pages/aggregation/songlist_aggregation_models.h"
#include "pages/content_page_types.h"
#include "pages/disc/disc_block_model.h"
#include "pages/disc/disc_main_page_model.h"
#include "pages/play_page/play_back_view_model.h"
#include "pages/play_page/play_page_model.h"
#include "pages/recommend/recommend_page_model.h"
#include "pages/search/hint/search_text_field_hint_model.h"
#include "pages/search/result/search_result_models.h"
#include "pages/setting/setting_types.h"
#include "widget/view_types.h"

void registerPageViewTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  registerViewTypes();
  const char* uri = kViewsUri;
  const QString byModels = QStringLiteral("made by the models");
  qmlRegisterType<PlayPageModel>(uri, 1, 0, "PlayPageModel");
  qmlRegisterType<PlayBackViewModel>(uri, 1, 0, "PlayBackViewModel");
  qmlRegisterType<RecommendPageModel>(uri, 1, 0, "RecommendPageModel");
  registerContentPageTypes(uri);
  registerSettingTypes(uri);
  // The content pages' models: one per page view.
  qmlRegisterType<DiscMainPageModel>(uri, 1, 0, "DiscMainPageModel");
  qmlRegisterUncreatableType<DiscBlockModel>(uri, 1, 0, "DiscBlockModel", byModels);
  qmlRegisterType<SonglistAggregationPageModel>(uri, 1, 0, "SonglistAggregationPageModel");
  qmlRegisterUncreatableType<SonglistAggregationTabModel>(uri, 1, 0, "SonglistAggregationTabModel",
                                                          byModels);
  qmlRegisterType<SearchTextFieldHintModel>(uri, 1, 0, "SearchTextFieldHintModel");
  qmlRegisterType<SearchResultPageModel>(uri, 1, 0, "SearchResultPageModel");
  qmlRegisterUncreatableType<SearchResultViewModel>(uri, 1, 0, "SearchResultViewModel", byModels);
}
