#pragma once

// The song views' screen actions for tools/screens.sh (ScreenGrabber):
//   queue            opens the playing-queue drawer (the home window's end
//                    drawer, as the player bar's queue button does)
//   queueClose       closes it
//   songMenu:<row>   opens the "more" menu of that drawer row
//   subMenu          opens the add-to-list sub-menu of the open menu
//   flyoutClose      closes the open flyout
//   createDialog     shows the create-playlist dialog (without the login
//                    step, so that it also shows logged out)
//   deleteDialog     shows the delete-list dialog for a sample list
//   dialogClose      closes the open list dialog without a result
// Installed by the start-up with the other screens; they only act on what a
// user could open.
void installSongViewScreenActions();
