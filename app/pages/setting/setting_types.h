#pragma once

// Registers the settings screens' models (settings, about, debug page, the
// option popup, the web page placeholder and the upgrade dialog) under uri.
void registerSettingTypes(const char* uri);
