#pragma once

// The desktop-lyric window's types with the shared views' ones
// (widget/view_types.h), under "Lirra.Views 1.0"; once per process.
void registerDesktopLyricViewTypes();
