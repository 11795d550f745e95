// The program's entry point: the command line first (no option needs a display), then either
// the window or the headless agent.
#include <unistd.h>
#include <wx/app.h>

#include <string>
#include <vector>

#include "core/app/CommandLine.h"
#include "core/app/MemoryReturn.h"
#include "core/app/UnattendedSetup.h"
#include "core/headless/HeadlessApp.h"
#include "gui/LeanToolkit.h"
#include "gui/TandrelApp.h"

namespace {

// The headless program beside this one. Replacing this process with it keeps the pid (the pid
// file, systemd) and drops the GUI libraries this program has loaded; returns only on failure.
void ExecHeadlessProgram(int argc, char** argv) {
    std::vector<char> self(4096);
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return;
    std::string path(self.data(), static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/') + 1) + "tandrel-agent-headless";
    if (access(path.c_str(), X_OK) != 0) return;
    std::vector<char*> args(argv, argv + argc);
    args[0] = path.data();
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
}

}  // namespace

// The window application is the default; the other paths choose their own.
wxIMPLEMENT_APP_NO_MAIN(TandrelApp);

int main(int argc, char** argv) {
    ReturnLargeBlocksToTheSystem();
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    const int status = ApplyCommandLine(commandLine);
    if (status >= 0) return status;
    if (commandLine.action == CommandLine::Action::CheckUpdates) return RunCheckUpdatesAction(argc, argv);
    if (commandLine.action == CommandLine::Action::Configure)
        return RunConfigureAction({commandLine.server, commandLine.agentName, commandLine.appEnv});
    if (commandLine.headless) {
        ExecHeadlessProgram(argc, argv);
        // The same agent in this process, only heavier.
        return RunHeadlessAgent(argc, argv);
    }

    TurnOffGlForToolkitStart();
    // wx answers a refused start (another agent holds the folder, a configuration the user chose
    // not to start with) with -1; services and scripts read 1 as "could not start".
    const int windowStatus = wxEntry(argc, argv);
    return windowStatus == -1 ? 1 : windowStatus;
}
