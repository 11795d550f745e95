#include "gui/LeanToolkit.h"

#include <cstdlib>

namespace {
// Written and read on the main thread only, before and during start-up.
bool g_weSetGdkGl = false;
}  // namespace

void TurnOffGlForToolkitStart() {
    if (std::getenv("GDK_GL")) return;  // the user's own choice stands, for us and our children
    g_weSetGdkGl = setenv("GDK_GL", "disable", 1) == 0;
}

void RestoreEnvironmentAfterToolkitStart() {
    if (!g_weSetGdkGl) return;
    // GDK reads the variable once, while it starts; from here on only children would see it.
    unsetenv("GDK_GL");
    g_weSetGdkGl = false;
}
