#pragma once

// The models of the navigation bar, the left menu and its pages, registered
// under "Lirra.Views 1.0" (one per view, made by the view).
void registerLeftMenuTypes(const char* uri);
