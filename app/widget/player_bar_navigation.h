#pragma once

// How the player bar and the play page reach the home window: the home
// index (0 content, 1 the full play page), the playing-queue drawer and the
// unlock dialog of the preview tag. The home window's start-up installs the
// hooks; where a hook is not installed, the player bar reads the home index
// from its homeIndex property and asks through its signals
// (changeHomeIndexRequested, openEndDrawerRequested), which the view
// forwards to the home window.

#include <functional>

struct PlayerBarNavigation {
  std::function<int()> homeIndex;
  std::function<void(int index)> changeHomeIndex;
  std::function<void()> openEndDrawer;
  std::function<void()> openFreeTimeDialog;
  std::function<bool()> isShowFreeTime;
};
void setPlayerBarNavigation(PlayerBarNavigation navigation);
PlayerBarNavigation& playerBarNavigation();
