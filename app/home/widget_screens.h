#pragma once

// Screen actions of the shared views for tools/screens.sh (see
// home/screen_grabber.h):
//   albumNotice        shows the album notice (the toast with its own view)
//   unlockDialog       opens the unlock dialog (kind freeTime)
//   unlockHelp         shows the open unlock dialog's help bubble
void installWidgetScreenActions();
