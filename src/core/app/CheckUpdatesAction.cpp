// --check-updates, wired to the update check when this tree has it.
#include <wx/app.h>
#include <wx/init.h>

#include <iostream>

#include "core/app/CommandLine.h"
#include "core/log/Console.h"

#if __has_include("core/update/UpdateCommand.h")
#include "core/update/UpdateCommand.h"
#define TANDREL_HAS_UPDATE_COMMAND 1
#endif

int RunCheckUpdatesAction(int argc, char** argv) {
#ifdef TANDREL_HAS_UPDATE_COMMAND
    // A console start of wx (never the window, no display): paths, logging and locale need it.
    wxApp::SetInitializerFunction([]() -> wxAppConsole* { return new wxAppConsole; });
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) {
        PrintErr("tandrel-agent: cannot start wxWidgets\n");
        return 1;
    }
    wxTheApp->SetAppName("tandrel-agent");
    return RunCheckUpdatesCommand(std::cout);
#else
    (void)argc;
    (void)argv;
    PrintErr("tandrel-agent: --check-updates is not available in this build\n");
    return 1;
#endif
}
