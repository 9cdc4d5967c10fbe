#pragma once

// The desktop-lyric module of the main window: the lyric window's
// controller (none until the window is first created) and its shown flag.

#include <QPointer>

#include "engine/engine_instance.h"

class DesktopLyricModule {
public:
    static toolkit::EngineInstance *controller() { return s_controller.data(); }
    static void setController(toolkit::EngineInstance *c) { s_controller = c; }
    static bool shown() { return s_shown; }
    static void setShown(bool shown) { s_shown = shown; }

private:
    static inline QPointer<toolkit::EngineInstance> s_controller;
    static inline bool s_shown = false;
};
