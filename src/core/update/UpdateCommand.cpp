#include "core/update/UpdateCommand.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/update/ReleaseInfo.h"
#include "core/update/UpdateCheck.h"
#include "core/update/UpdateHost.h"

namespace {

// A console wx (wxBase only) for a program that has not started one: standard paths, logging
// and child processes need it, and the window toolkit must not start (there may be no display).
// The activity-log lines go to the agent's log file, quietly, so standard output carries only
// the command's own lines.
class ConsoleWx {
  public:
    ConsoleWx() {
        if (wxTheApp) return;
        wxApp::SetInstance(new wxAppConsole);
        static char name[] = "tandrel-agent";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        if (!wxEntryStart(argc, argv)) return;
        m_started = true;
        wxTheApp->SetAppName("tandrel-agent");
        m_log = std::fopen(GetLogFilePath().c_str(), "ae");
        wxLog::SetTimestamp("%X");
        if (m_log)
            delete wxLog::SetActiveTarget(new wxLogStderr(m_log, wxConvUTF8));
        else
            delete wxLog::SetActiveTarget(nullptr);
    }
    ~ConsoleWx() {
        if (!m_started) return;
        delete wxLog::SetActiveTarget(nullptr);
        if (m_log) std::fclose(m_log);
        wxEntryCleanup();
    }
    ConsoleWx(const ConsoleWx&) = delete;
    ConsoleWx& operator=(const ConsoleWx&) = delete;

  private:
    bool m_started = false;
    std::FILE* m_log = nullptr;
};

}  // namespace

int RunCheckUpdatesCommand(std::ostream& out) {
    ConsoleWx wx;
    try {
        AgentConfig config;
        config.Load();
        if (IsUnconfiguredUpdateHost(config.update_host))
            throw std::runtime_error(NoUpdateServiceText(GetConfigFilePath()));
        UpdateTransferLimits limits = UpdateTransferLimits::ForCheck();
        limits.buildServerUrl = config.url;
        limits.buildServerTls = config.tls;
        const UpdateCheckResult result = CheckUpdates(VersionEndpointUrl(config.update_host), limits);
        if (result.newer) {
            out << "New version available\n"
                << "New version " << result.latest << " is available, you have " << AgentVersion << ".\n"
                << "You may get it from " << ForDisplay(DownloadPageUrl(config.update_host)) << "\n";
        } else {
            out << "You are up to date.\n";
        }
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        const std::string line = ForDisplay(std::string("[WARN] failed to check updates. ") + e.what());
        wxLogMessage("%s", wxString::FromUTF8(line));
        out << line << "\n";
        out.flush();
        return 1;
    }
}
