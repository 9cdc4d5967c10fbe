#pragma once

// Every view type of the App under "Lirra.Views 1.0": the home window's own
// (player bar, queue drawer, left menu) and those of the floors below
// (pages, desktop lyric, shared views); once per process.
void registerAllViewTypes();
