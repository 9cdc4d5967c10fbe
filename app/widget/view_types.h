#pragma once

// The C++ items and model types of the shared views (this floor), registered
// once per process under the import "Lirra.Views 1.0". Each higher view
// folder registers its own types the same way and calls the registrations of
// the floors below: pages/page_view_types.h, desktop_lyric/
// desktop_lyric_view_types.h, and home/home_view_types.h for all of them
// (the main window's start-up).
extern const char* const kViewsUri;
void registerViewTypes();
