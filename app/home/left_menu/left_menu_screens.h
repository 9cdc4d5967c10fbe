#pragma once

// The screen actions of the navigation bar, the left menu and the account
// dialogs for tools/screens.sh (ScreenGrabber):
//   click:<objectName>   a left click (press and release) at the centre of
//                        that item of the main window, as the pointer gives
//                        it: the way screens open menus, pages and dialogs
//   phoneFill:<phone>/<code>
//                        in the open login dialog: the phone tab, the
//                        number and code typed, the agreement ticked
//   popupClose:<objectName>  closes that popup (the user menu)
//   dialogsClose         closes every open dialog without a result
// Installed by the start-up with the other screens.
void installLeftMenuScreenActions();
