// The dialog shells: the model frame's refusals and close results, the
// cache-clear question and the switch-to-recommendation question.

#include <optional>

#include "config/global_config.h"
#include "dialogs_env.h"
#include "extensions/dialog_utils.h"
#include "pages/dialog/base_dialog_model.h"
#include "pages/dialog/common_model_dialog.h"
#include "pages/dialog/simple_alert_dialog.h"
#include "pages/dialog/switch_to_recommend_dialog.h"
#include "utils/sp_util.h"

using namespace dialogs_test;

namespace {

// Records what the frame calls, in order.
struct Calls {
  std::vector<std::string> log;
};

class ProbeModel : public BaseDialogModel {
 public:
  ProbeModel(Calls& calls, QString route = QString::fromLatin1(kDefaultRouteName))
      : BaseDialogModel(std::move(route)), m_calls(calls) {}
  QUrl bodySource() const override { return QUrl("qrc:/probe.qml"); }
  void doRequest(bool initRequest) override {
    m_calls.log.push_back(initRequest ? "doRequest(init)" : "doRequest");
    setLoaderState(LoaderState::Succeed);
  }
  void dispose4Model() override { m_calls.log.push_back("dispose"); }

 private:
  Calls& m_calls;
};

// Shows a probe model; the callback's results land in results.
bool showProbe(Calls& calls, std::vector<std::optional<QString>>& results,
               ProbeModel** out = nullptr,
               QString route = QString::fromLatin1(BaseDialogModel::kDefaultRouteName)) {
  auto* m = new ProbeModel(calls, route);
  if (out) *out = m;
  return CommonModelDialog::show(m, [&calls, &results](const QVariant& r) {
    calls.log.push_back("then");
    results.push_back(r.isValid() ? std::optional<QString>(r.toString()) : std::nullopt);
  });
}

}  // namespace

class DialogShellTest : public DialogsTest {};

TEST_F(DialogShellTest, ModelFrameRefusesWithoutTheHomeBodyOrWhenTheSameDialogIsOnTop) {
  Calls calls;
  std::vector<std::optional<QString>> results;

  GlobalConfig::setHomeBodyItem(nullptr);
  EXPECT_FALSE(showProbe(calls, results)) << "no home body";
  EXPECT_TRUE(openDialogs().empty());
  GlobalConfig::setHomeBodyItem(homeBody.get());

  ASSERT_TRUE(showProbe(calls, results));
  EXPECT_EQ(openDialogs(), std::vector<QString>{"dialog_common_model_dialog"});
  EXPECT_EQ(TopRoute::name(), "dialog_common_model_dialog");
  EXPECT_FALSE(showProbe(calls, results)) << "same route name on top";
  ASSERT_TRUE(showProbe(calls, results, nullptr, "dialog_other")) << "another name opens";
  EXPECT_EQ(openDialogs().size(), 2u);

  // Only the two shown models were initialised; the refused ones never
  // reach their callback.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"doRequest(init)", "doRequest(init)"}));
  SafeDialogHost::instance()->close("dialog_other");
  SafeDialogHost::instance()->close("dialog_common_model_dialog");
  ASSERT_TRUE(spinUntil([&] { return results.size() == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(TopRoute::name(), "");
}

TEST_F(DialogShellTest, EveryWayOfClosingGivesItsResultAfterTheModelIsDisposed) {
  struct Case {
    const char* name;
    std::function<void(BaseDialogModel*)> close;
    std::optional<QString> result;
  };
  const std::vector<Case> cases = {
      {"backdrop", [](BaseDialogModel* m) { m->backdropClicked(); }, QString("other")},
      {"close button", [](BaseDialogModel* m) { m->closeWidgetClicked(); }, QString("closeBtn")},
      {"back action", [](BaseDialogModel* m) { m->backPressed(); }, QString("Back")},
      {"model's own value", [](BaseDialogModel* m) { m->pop(true, "freeTimeBtn"); },
       QString("freeTimeBtn")},
      {"route removed", [](BaseDialogModel* m) { m->pop(false, "ignored"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    std::vector<std::optional<QString>> results;
    ProbeModel* model = nullptr;
    ASSERT_TRUE(showProbe(calls, results, &model));
    QPointer<BaseDialogModel> alive(model);
    c.close(model);
    ASSERT_TRUE(spinUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<std::optional<QString>>{c.result});
    EXPECT_EQ(calls.log, (std::vector<std::string>{"doRequest(init)", "dispose", "then"}));
    EXPECT_TRUE(openDialogs().empty());
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); })) << "the frame deletes the model";
  }
}

TEST_F(DialogShellTest, CacheClearQuestionAnswersOneZeroOrNothing) {
  struct Case {
    const char* name;
    std::function<void(SimpleAlertDialog*)> act;
    std::optional<int> result;
  };
  const std::vector<Case> cases = {
      {"confirm", [](SimpleAlertDialog* d) { d->confirm(); }, 1},
      {"cancel", [](SimpleAlertDialog* d) { d->cancel(); }, 0},
      {"backdrop", [](SimpleAlertDialog* d) { d->dismiss(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::optional<int>> got;
    auto run = [&]() -> QCoro::Task<> { got = co_await SimpleAlertDialog::show(); };
    auto task = run();
    ASSERT_EQ(openDialogs(), std::vector<QString>{"/AlertPage"});
    auto* view = qobject_cast<SimpleAlertDialog*>(SafeDialogHost::instance()
                                                      ->dialogs()[0]
                                                      .toMap()["properties"]
                                                      .toMap()["dialog"]
                                                      .value<QObject*>());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->content(), "确认清除缓存数据吗?");
    c.act(view);
    ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, c.result);
  }
  GlobalConfig::setHomeBodyItem(nullptr);
  EXPECT_EQ(syncAwait(SimpleAlertDialog::show()), std::nullopt)
      << "not shown without the home body";
}

TEST_F(DialogShellTest, TheQuestionsTextIsLightUnderEachOfItsThreeConditions) {
  struct Case {
    const char* name;
    bool dark;
    QString page;
    bool playPage;
    bool light;
  };
  const Case cases[] = {
      {"light theme, discover page", false, "discoverPage", false, false},
      {"dark theme", true, "discoverPage", false, true},
      {"recommendation page", false, "recommendPage", false, true},
      {"home window on its play page", false, "discoverPage", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncAwait(SpUtil::setBool("isDark", c.dark));
    GlobalConfig::setPageStateProviders({[&] { return c.page; }, [] { return QString(); },
                                         [] { return false; }, [&] { return c.playPage; }});
    std::optional<std::optional<int>> got;
    auto run = [&]() -> QCoro::Task<> { got = co_await SimpleAlertDialog::show(); };
    auto task = run();
    ASSERT_EQ(openDialogs(), std::vector<QString>{"/AlertPage"});
    auto* view = qobject_cast<SimpleAlertDialog*>(SafeDialogHost::instance()
                                                      ->dialogs()[0]
                                                      .toMap()["properties"]
                                                      .toMap()["dialog"]
                                                      .value<QObject*>());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->lightText(), c.light);
    view->dismiss();
    ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  }
  syncAwait(SpUtil::remove("isDark"));
  GlobalConfig::setPageStateProviders({});
}

TEST_F(DialogShellTest, SwitchQuestionStoresTheAlwaysAllowOnlyWithYes) {
  struct Case {
    const char* name;
    bool flag;
    bool yes;
    std::optional<bool> result;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"yes, flag off", false, true, true, false},
      {"yes, flag on", true, true, true, true},
      {"no, flag on", true, false, false, false},
      {"no, flag off", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncAwait(SpUtil::remove(SwitchToRecommendDialog::kAllowedKey));
    std::optional<std::optional<bool>> got;
    auto run = [&]() -> QCoro::Task<> { got = co_await SwitchToRecommendDialog::show(); };
    auto task = run();
    ASSERT_EQ(openDialogs(), std::vector<QString>{"SwitchToRecommend_dialog"});
    auto* view = qobject_cast<SwitchToRecommendDialog*>(SafeDialogHost::instance()
                                                            ->dialogs()[0]
                                                            .toMap()["properties"]
                                                            .toMap()["dialog"]
                                                            .value<QObject*>());
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->alwaysAllow()) << "off when the dialog opens";
    if (c.flag) view->toggleAlwaysAllow();
    c.yes ? view->yes() : view->no();
    ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, c.result);
    EXPECT_EQ(SpUtil::containsKey(SwitchToRecommendDialog::kAllowedKey), c.stored);
    if (c.stored) {
      EXPECT_TRUE(SpUtil::getBool(SwitchToRecommendDialog::kAllowedKey));
    }
  }
  // The backdrop: no result, nothing stored.
  std::optional<std::optional<bool>> got;
  auto run = [&]() -> QCoro::Task<> { got = co_await SwitchToRecommendDialog::show(); };
  auto task = run();
  SafeDialogHost::instance()->close("SwitchToRecommend_dialog");
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::nullopt);
}
