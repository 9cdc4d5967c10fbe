#pragma once

// Screen actions of the settings screens for tools/screens.sh
// (home/screen_grabber.h):
//   testEntry          turns the settings page's test entry on
//   settingScroll:<y>  scrolls the settings page's body to y
//   upgradeDialog:<m>  shows the upgrade dialog of a sample version answer
//                      ("must" m) as the user's own check shows it
void installSettingScreenActions();
