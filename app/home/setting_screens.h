#pragma once

// Screen actions of the settings screens for tools/screens.sh
// (home/screen_grabber.h):
//   testEntry          turns the settings page's test entry on
//   settingScroll:<y>  scrolls the settings page's body to y
//   upgradeDialog:<m>  shows the upgrade dialog of a sample version answer
//                      ("must" m) as the user's own check shows it
//   webWindow:<page>   opens the feedback page "submit" or "feedbacks" in
//                      the web-page window and writes that window's picture
//                      as web_window_<page>.png beside the screens
void installSettingScreenActions();
