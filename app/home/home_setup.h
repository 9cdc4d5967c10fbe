#pragma once

// The main window's home frame: builds the root model, the home window's
// model with its window-manager and tray facilities, the content navigator,
// the inner-size rule and the home body, publishes them to the view tree,
// and wires them into the route history and the home state. The start-up
// calls it once, after Store::init and before the root view loads.
//
// Published names: appRoot, homePage, contentNavigator, innerSize,
// homeBody, dialogHost, toast, commonWidget (besides Store's providers);
// QML module "Lirra.Widgets" (widget/widget_types.h).
//
// How other views join the frame: a view is found by its type name, the
// file name of its QML anywhere under app/ (homePage.viewSource(type)).
//   - the frame's slots: "LeftMenu" (202 wide, left of the content),
//     "WindowNavigationBar" (86 high, over the content; it sits in the
//     window's drag area), "PlayerBar" (76 high, 4 above the bottom),
//     "PlayPage" (layer 1 of the switch), "PlayBackView" (the background on
//     the recommendation page), "PlayingPlaylistDrawer" (over the frame; it
//     opens by homePage.endDrawerOpen);
//   - pages: the page type of a route in PageRouters' table
//     ("DetailPlaylistPage", "RecommendPage", ...); a page may declare
//     routeArgs, parentName and pageName to get its route's settings;
//   - dialogs: showSafeDialog(name, view URL, properties); the dialog layer
//     shows them over the frame.
// Colours: appRoot.colors.<skin_color token>; appRoot.isDark.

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
