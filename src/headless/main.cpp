// The headless agent as its own program, linked against wx base only: no GUI library is loaded,
// which keeps a service's resident memory small. `tandrel-agent --headless` hands over to it.
#include "core/app/CommandLine.h"
#include "core/app/MemoryReturn.h"
#include "core/app/UnattendedSetup.h"
#include "core/headless/HeadlessApp.h"

int main(int argc, char** argv) {
    ReturnLargeBlocksToTheSystem();
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    const int status = ApplyCommandLine(commandLine);
    if (status >= 0) return status;
    if (commandLine.action == CommandLine::Action::CheckUpdates) return RunCheckUpdatesAction(argc, argv);
    if (commandLine.action == CommandLine::Action::Configure)
        return RunConfigureAction({commandLine.server, commandLine.agentName, commandLine.appEnv});
    return RunHeadlessAgent(argc, argv);
}
