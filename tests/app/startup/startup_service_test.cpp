// The end of the main window's start-up with a reachable service: the server
// configuration lands in the preferences before "lr_app_channel" gets its
// handler, and the models built by the Store reach the service.

#include <gtest/gtest.h>

#include "engine/engine_instance.h"
#include "http/service_context.h"
#include "main/app_main.h"
#include "main/startup_trace.h"
#include "models/config_model.h"
#include "models/playlist/catalogue_request.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/sp_util.h"

namespace {

using svc::json;

// The start-up against the fakes may take long on a loaded machine; wait up
// to two minutes in chunks of svc::spinUntil.
bool waitLong(const std::function<bool()>& pred) {
  for (int i = 0; i < 6; ++i)
    if (svc::spinUntil(pred)) return true;
  return false;
}

toolkit::EngineInstance* startMain() {
  StartupEnvironment env;  // the real server configuration fetch
  env.primaryScreenWidth = []() -> std::optional<double> { return 1280; };
  env.deviceInfo = [] { return toolkit::DeviceInfo{"guid-svc", "12", "Test Model"}; };
  env.showWindow = false;
  setStartupEnvironment(env);
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
  return toolkit::EngineHost::createInstance({});
}

TEST(AppStartupWithService, ServerConfigurationIsStoredBeforeTheAppChannelHandler) {
  svc::setState(
      {{"conf", {{"cgi_frequency", 37}, {"openHappyDns", false}, {"vipCenterPayHint", "hello"}}}});
  bool storedBeforeHandler = false;
  startMain();
  // Watch the order: the handler appears only after the keys were copied.
  ASSERT_TRUE(waitLong([&] {
    if (!methodChannelAppInstalled()) return false;
    storedBeforeHandler = SpUtil::getString("vipCenterPayHint") == "hello";
    return true;
  })) << StartupTrace::steps().join(",").toStdString();
  EXPECT_TRUE(storedBeforeHandler);
  EXPECT_EQ(SpUtil::getInt("cgi_frequency"), 37);
  EXPECT_FALSE(SpUtil::getBool("openHappyDns", true));
  EXPECT_EQ(svc::apiRequests("/api/service/pc/conf/all").size(), 1u);
  const QStringList steps = StartupTrace::steps();
  EXPECT_EQ(steps.indexOf("serverConfig") + 1, steps.indexOf("lr_app_channel"));
}

TEST(AppStartupWithService, StoreModelsTalkToTheService) {
  svc::setState({{"conf", json::object()}});
  startMain();
  ASSERT_TRUE(waitLong([] { return methodChannelAppInstalled(); }));

  // The account model is the one every request reads the user from.
  EXPECT_EQ(UserModel::current(), Store::userModel);

  // The catalogue models' requests go out through the service client.
  std::optional<std::optional<CatalogueReply>> reply;
  auto run = [&]() -> QCoro::Task<> {
    const CatalogueRequest request =
        makeCatalogueRequest(QStringLiteral("service/finds/playlist"), {}, /*sign=*/true);
    std::optional<CatalogueReply> r = co_await CatalogueService::get(request);
    reply.emplace(std::move(r));
  };
  auto task = run();
  ASSERT_TRUE(waitLong([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->has_value()) << "no answer through the installed requester";
  EXPECT_TRUE((*reply)->isSuccess()) << (*reply)->code.toStdString();
  EXPECT_EQ(svc::apiRequests("/api/service/finds/playlist").size(), 1u);

  // The service client reads its switches from the Store's ConfigModel,
  // which keeps what it read first for the whole run.
  const bool first = Store::configModel->openHappyDns();
  ASSERT_TRUE(svc::syncAwait(SpUtil::setBool("openHappyDns", !first)).value_or(false));
  EXPECT_EQ(ServiceContext::openHappyDns(), first);
}

}  // namespace
