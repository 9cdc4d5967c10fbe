#pragma once

// The lyric window's controller and shown flag as the home window's exit
// sequence reads them; the link (desktop_lyric_page.h) owns both.

#include "desktop_lyric/desktop_lyric_page.h"

class DesktopLyricModule {
 public:
  static toolkit::EngineInstance* controller() { return DesktopLyricLink::controller(); }
  static bool shown() { return DesktopLyricLink::isLyricWindowShown(); }
};
