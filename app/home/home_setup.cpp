#include "home/home_setup.h"

#include <QQmlContext>
#include <QQuickWindow>

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "extensions/toast.h"
#include "home/app_root.h"
#include "home/browse_page_screens.h"
#include "home/content_page_screens.h"
#include "home/home_page.h"
#include "home/left_menu/left_menu_screens.h"
#include "home/right_home_body_model.h"
#include "home/screen_grabber.h"
#include "home/setting_screens.h"
#include "home/song_view_screens.h"
#include "home/widget_screens.h"
#include "models/home_state_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/recommend_playlist.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "route/content_navigator.h"
#include "route/inner_size.h"
#include "route/lazy_page.h"
#include "route/page_routers.h"
#include "route/route_control_manager.h"
#include "tray/tray_icon.h"
#include "widget/common_widget.h"
#include "widget/widget_types.h"
#include "window/window_manager.h"

namespace {
HomeFrame gFrame;
}

const HomeFrame& homeFrame() {
  return gFrame;
}

HomeFrame setUpHomeFrame(QQuickWindow* window, QQmlContext* context) {
  if (gFrame.root) return gFrame;
  registerWidgetTypes();
  HomeFrame f;
  RouteControlManager* history = RouteControlManager::instance();
  f.root = new DodUrUvara(window);
  f.windowManager = new toolkit::WindowManager(window, window);
  f.tray = new toolkit::TrayIcon(window);
  f.homePage = new HomePage(window);
  HomePage* homePage = f.homePage;
  f.navigator = new ContentNavigator(
      [homePage](const QString& type) { return homePage->viewSource(type); }, history, window);
  f.navigator->installAsContentNavigator();
  // Which lists the list routes open on the own-list page: the logged-in
  // user's and the user's created lists.
  PageRouters::setUserLookup(
      [] {
        const UserModel* user = UserModel::current();
        return user ? user->userId() : qint64(-1);
      },
      [](qint64 listId) {
        return Store::playListModel && Store::playListModel->findMyCreatePlaylist(listId);
      });
  f.innerSize = new InnerSizeModel(window);
  f.homeBody = new RightHomeBodyModel(Store::homeStateModel, history, window);

  ContentNavigator* nav = f.navigator;
  HomeStateModel* home = Store::homeStateModel;
  history->setHooks({
      .popNavigator =
          [](QObject* n) {
            if (auto* cn = qobject_cast<ContentNavigator*>(n)) cn->pop();
          },
      .pushNavigator =
          [](QObject* n, const QString& name, const RouteArgs& args) {
            if (auto* cn = qobject_cast<ContentNavigator*>(n)) cn->push(name, args);
          },
      .setSelectedName = [home](const QString& name) { home->selectName(name); },
      .setSelectedPlayListId = [home](qint64 id) { home->setSelectedPlayListId(id); },
      .homePageIndex = [] { return home_page::kHomeIndex(); },
  });
  home->setRouteHistory(history);
  home->setHooks({
      .popToHomeBody = [nav] { nav->popUntil(QStringLiteral("homeBodyPlacePage")); },
      .isLoginAndLogin = []() -> QCoro::Task<bool> {
        if (!Store::userModel) co_return false;
        co_return co_await Store::userModel->isLoginAndLogin();
      },
  });
  GlobalConfig::setPageStateProviders({
      .curPageName = [history] { return history->curPageName(); },
      .lastPageName = [history] { return history->lastPageName(); },
      .recommendStreamIsEmpty =
          [] {
            const SongListPtr& l = RecommendPlaylist::getInstance().recommendList();
            return !l || !l->songs || l->songs->empty();
          },
      .homeShowsPlayPage = [] { return home_page::kHomeIndex() == 1; },
  });

  if (context) {
    context->setContextProperty("appRoot", f.root);
    context->setContextProperty("homePage", f.homePage);
    context->setContextProperty("contentNavigator", f.navigator);
    context->setContextProperty("innerSize", f.innerSize);
    context->setContextProperty("homeBody", f.homeBody);
    context->setContextProperty("dialogHost", SafeDialogHost::instance());
    context->setContextProperty("toast", Toast::instance());
    context->setContextProperty("commonWidget", CommonWidget::instance());
  }
  RightHomeBodyModel* body = f.homeBody;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, body, [body] { body->firstFrameCallBack(); },
      Qt::SingleShotConnection);
  installSongViewScreenActions();
  installLeftMenuScreenActions();
  installContentPageScreenActions();
  installBrowsePageScreenActions();
  installSettingScreenActions();
  installWidgetScreenActions();
  QObject::connect(
      window, &QQuickWindow::frameSwapped, ScreenGrabber::instance(),
      [window] { ScreenGrabber::instance()->start(window); }, Qt::SingleShotConnection);
  f.root->initState(window);
  f.homePage->attach(window, f.windowManager, f.tray);
  gFrame = f;
  return gFrame;
}
