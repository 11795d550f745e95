// --check-updates: the update check once, without the window toolkit.
#include <iostream>
#include <sstream>

#include "core/app/CommandLine.h"
#include "core/update/UpdateCommand.h"

int RunCheckUpdatesAction(int, char**) {
    // The command starts a console wx of its own (never a display), whose log lines go to the
    // activity log only; a failure is then said once, on standard error, where scripts look.
    std::ostringstream answer;
    const int status = RunCheckUpdatesCommand(answer);
    (status == 0 ? std::cout : std::cerr) << answer.str();
    (status == 0 ? std::cout : std::cerr).flush();
    return status;
}
