#pragma once

// Registers the content pages' models (detail pages, the user's lists, the
// artist page, the user home page, the card grid) in "Lirra.Views".
void registerContentPageTypes(const char* uri);
