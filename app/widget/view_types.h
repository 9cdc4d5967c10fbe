#pragma once

// The C++ items and model types the QML views use, registered once per
// process under the import "Lirra.Views 1.0" (both engine instances).
void registerViewTypes();
