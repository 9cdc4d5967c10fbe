#pragma once

// The QML types of the shared views, module "Lirra.Widgets" 1.0:
// MarqueeController, GradientTextPainter, ViewLoaderState, RefreshController,
// RoundedPicture, ...
// Registered once per process (every engine instance sees them); the home
// frame's set-up calls it, and so may any window that uses them.
void registerWidgetTypes();
