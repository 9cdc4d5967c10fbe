#pragma once

// The main window's home frame: builds the root model, the home window's
// model with its window-manager and tray facilities, the content navigator,
// the inner-size rule and the home body, publishes them to the view tree,
// and wires them into the route history and the home state. The start-up
// calls it once, after Store::init and before the root view loads.
//
// Published names: appRoot, homePage, contentNavigator, innerSize,
// homeBody, dialogHost, toast (besides Store's providers).

class QQmlContext;
class QQuickWindow;
class DodUrUvara;
class HomePage;
class ContentNavigator;
class InnerSizeModel;
class RightHomeBodyModel;

namespace toolkit {
class TrayIcon;
class WindowManager;
}  // namespace toolkit

struct HomeFrame {
  DodUrUvara* root = nullptr;
  HomePage* homePage = nullptr;
  ContentNavigator* navigator = nullptr;
  InnerSizeModel* innerSize = nullptr;
  RightHomeBodyModel* homeBody = nullptr;
  toolkit::WindowManager* windowManager = nullptr;
  toolkit::TrayIcon* tray = nullptr;
};

HomeFrame setUpHomeFrame(QQuickWindow* window, QQmlContext* context);
// The frame made by setUpHomeFrame (empty before).
const HomeFrame& homeFrame();
