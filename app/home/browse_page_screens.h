#pragma once

// Screen actions of the discover, playlist square and search pages for tools/screens.sh (see
// home/screen_grabber.h):
//   discScroll:<y>     scrolls the discover page to y
//   squareTab:<n>      shows tab n of the playlist square
//   searchFocus        gives the search box the keyboard focus
//   searchType:<text>  types text into the search box (focused)
//   searchKey:<down|up|enter|escape>  a key in the search box
//   search:<text>      types text and presses Enter
//   searchTab:<n>      shows tab n of the search result page on top
//   toastOff           takes the toast away
void installBrowsePageScreenActions();
