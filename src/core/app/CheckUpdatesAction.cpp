// --check-updates: the update check once, in a console start of wx.
#include <wx/app.h>
#include <wx/init.h>

#include <iostream>

#include "core/app/CommandLine.h"
#include "core/log/Console.h"

#include "core/update/UpdateCommand.h"

int RunCheckUpdatesAction(int argc, char** argv) {
    // A console start of wx (never the window, no display): paths, logging and locale need it.
    wxApp::SetInitializerFunction([]() -> wxAppConsole* { return new wxAppConsole; });
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) {
        PrintErr("tandrel-agent: cannot start wxWidgets\n");
        return 1;
    }
    wxTheApp->SetAppName("tandrel-agent");
    return RunCheckUpdatesCommand(std::cout);
}
