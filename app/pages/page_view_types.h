#pragma once

// The content pages' and the play page's types with the shared views' ones
// (widget/view_types.h), under "Lirra.Views 1.0"; once per process.
void registerPageViewTypes();
