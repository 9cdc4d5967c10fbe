/*
 * Keeps one global hook set; setPlayerBarNavigation replaces it whole, and playerBarNavigation
 * returns it by mutable reference.
 */
#include "widget/player_bar_navigation.h"

namespace {
PlayerBarNavigation gNavigation;
}  // namespace

void setPlayerBarNavigation(PlayerBarNavigation navigation) {
  gNavigation = std::move(navigation);
}

PlayerBarNavigation& playerBarNavigation() {
  return gNavigation;
}
