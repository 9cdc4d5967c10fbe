#pragma once

// The content pages' screen actions for tools/screens.sh (ScreenGrabber):
//   list:<route>:<id>[:<sourceType>]  opens a list page (detailPlaylistPage,
//                    detailAlbumPage, detailRankingPage, detailAIPage,
//                    mySelfPlaylistPage) for the list with that id, as a card
//                    or a row of the window opens it
//   artist:<id>      opens the artist page of that artist
//   pageTab:<index>  selects a tab of the shown artist or user home page
//   cardHover:<row>  the mouse over that card of the shown card grid
//   cardPlayHover    the mouse over the hovered card's play button
// Installed by the start-up with the other screens.
void installContentPageScreenActions();
