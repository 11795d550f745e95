// The program's entry point.
#include <cstring>
#include <iostream>

#include "core/update/UpdateCommand.h"
#include "gui/TandrelApp.h"

wxIMPLEMENT_APP_NO_MAIN(TandrelApp);

int main(int argc, char** argv) {
    // Answered before the window toolkit starts, so that it needs no display.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check-updates") == 0) return RunCheckUpdatesCommand(std::cout);
    return wxEntry(argc, argv);
}
