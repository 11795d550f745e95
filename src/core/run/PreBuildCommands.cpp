// The configured pre-build commands: at build start and, where marked, before each test.
#include <wx/filefn.h>
#include <wx/log.h>

#include "core/cycle/BuildCycle.h"
#include "core/run/ChildProcess.h"
#include "core/run/SyncCommand.h"
#include "core/log/Console.h"

namespace {

// Text of nothing but white space has no last other character, so everything is erased; "ok \n" is
// cut after index 1 and leaves "ok".
std::string TrimRight(std::string s) {
    size_t end = s.find_last_not_of(" \t\n\v\f\r");
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Runs a command the build waits for. It gets the same limit as a test: one that hangs (a fetch
// from a server that never answers) would otherwise hold the agent for good.
void RunWithTimeLimit(AgentView& view, const AgentSettings& settings, const std::string& command,
                      const ExecutionEnv& env, std::vector<std::string>& outputLines,
                      std::vector<std::string>& errorLines) {
    // Stays Finished unless the call reports otherwise, and only the other two endings are logged.
    // The caller gets no result: a command that was cut short does not keep the next one from
    // running.
    SyncCommandEnding ending = SyncCommandEnding::Finished;
    RunCommandSync(command, env, outputLines, errorLines, {settings.test_timeout, settings.kill_grace}, &ending);
    if (ending == SyncCommandEnding::Finished) return;
    const std::string line = ending == SyncCommandEnding::TimeLimit
                                 ? "{PRE-BUILD} '" + command + "' was ended after the time limit of " +
                                       std::to_string(settings.test_timeout) + " s"
                                 : "{PRE-BUILD} '" + command + "' was ended because the agent is stopping";
    view.AppendLog("WARN", line);
    wxLogMessage("%s", wxString::FromUTF8(line));
}

}  // namespace

// Works through the enabled commands in configuration order on copies of the build and settings
// taken at the start. A failing command is logged and the loop goes on.
void BuildCycle::RunPreBuildCommandsForBuild() {
    BuildAssignment build = CurrentBuild();
    AgentSettings settings = Settings();
    m_view.AppendLog("INFO", "Running pre build commands for App: " + build.app_name);
    // Asked for with an empty application name, for which BuildExecutionEnv adds neither
    // configured entries nor load-test values.
    ExecutionEnv env = BuildEnvironmentFor("");
    env.cwd = build.agent_work_dir;
    m_heldEnv.cwd = env.cwd;

    for (const PreBuildCommand& entry : settings.pre_build_commands) {
        if (!entry.enabled) continue;
        // An entry without an application name applies to every build; a named one only to its own
        // application.
        if (!entry.app_name.empty() && entry.app_name != build.app_name) {
            PrintOut("Ignore " + entry.command + " for " + entry.app_name + "\n");
            continue;
        }
        if (entry.command.empty()) continue;
        // This moves the agent process itself, apart from env.cwd, which is for the child. It is
        // repeated for each entry, so the folder is right even if it changed in between.
        wxSetWorkingDirectory(wxString::FromUTF8(build.agent_work_dir));

        // New for each entry, so no output carries over. A background command leaves both empty:
        // its summary line below shows nothing after "=>", and the git output step is skipped.
        std::vector<std::string> outputLines, errorLines;
        if (entry.run_in_background) {
            m_view.AppendLog("INFO", "{PRE-BUILD} Background Executing '" + entry.command);
            auto* process = new VerificationProcess(this);
            process->MarkAsBackgroundCommand();
            // The process takes the verification slot before it is launched, so a failed launch
            // has to undo that.
            ReplaceVerificationProcess(process);
            long pid = process->Launch(entry.command, env);
            if (pid == 0) {
                m_view.AppendLog("INFO", "{PRE-BUILD} Failed to launch background process '" + entry.command);
                PrintErr("Process launch error" + std::to_string(pid) + "\n");
                // Cleared before the delete so that the slot keeps no dangling pointer, and only
                // if it still holds this process.
                if (m_verificationProcess == process) m_verificationProcess = nullptr;
                delete process;
            } else {
                m_view.AppendLog("INFO", "{PRE-BUILD} background process id: " + std::to_string(pid));
            }
        } else {
            m_view.AppendLog("INFO", "{PRE-BUILD} Executing '" + entry.command);
            RunWithTimeLimit(m_view, settings, entry.command, env, outputLines, errorLines);
        }

        std::string line = "{PRE-BUILD} '" + build.agent_work_dir + "': " + entry.command + " => " +
                           TrimRight(JoinLines(outputLines)) + " | " + TrimRight(JoinLines(errorLines));
        m_view.AppendLog("INFO", line);
        wxLogMessage("%s", wxString::FromUTF8(line));

        // Matches "git" anywhere in the command text. With fewer than two output lines the result
        // goes to the logs alone.
        if (entry.command.find("git") != std::string::npos && outputLines.size() >= 2) {
            m_view.AppendTestOutput("{PRE-BUILD}: " + entry.command + "\n", "");
            m_view.AppendTestOutput(JoinLines(outputLines), JoinLines(errorLines));
        }
        PrintOut("in " + env.cwd + " running command => " + entry.command + "\n");
    }
}

// Runs the marked commands one after another and waits for each, so the test does not start beside
// one of them.
void BuildCycle::RunPreBuildCommandsBeforeTest() {
    AgentSettings settings = Settings();
    const BuildAssignment build = CurrentBuild();
    const std::string& checkout = build.agent_work_dir;
    // A fresh environment for the application of the test about to run: the held one may be
    // what an earlier test, a local verification or another build left, with another
    // application's variables (and tokens) in it.
    ExecutionEnv env;
    // The environment is built for the first entry that qualifies and reused for the rest. If none
    // qualifies, nothing is built, and the held environment and the working folder stay as they
    // are.
    bool haveEnv = false;
    for (const PreBuildCommand& entry : settings.pre_build_commands) {
        if (!entry.enabled || entry.command.empty() || !entry.run_before_each_test_script) continue;
        if (!haveEnv) {
            env = BuildEnvironmentFor(build.app_name);
            haveEnv = true;
        }
        env.cwd = checkout;
        // Only the folder of the held environment is brought up to date; its variables are left
        // alone, as the commands use the fresh one.
        m_heldEnv.cwd = checkout;
        wxSetWorkingDirectory(wxString::FromUTF8(checkout));
        std::vector<std::string> outputLines, errorLines;
        // The output goes to the wx log only, not to the Test Output page.
        RunWithTimeLimit(m_view, settings, entry.command, env, outputLines, errorLines);
        wxLogMessage("Run prebuild command before each test: %s => %s | %s", wxString::FromUTF8(entry.command),
                     wxString::FromUTF8(JoinLines(outputLines)), wxString::FromUTF8(JoinLines(errorLines)));
    }
}
