/*
 * Queues the configured commands as steps and works through them one at a time. The two entry
 * points pick steps from the settings, Begin stores the run's environment, limits and callback,
 * and Next takes a step off the queue. A background step is launched and the next follows at once;
 * a waited one goes to the worker thread and returns to the loop in AfterWaited, which calls Next
 * again. An empty queue or a set m_cancel leads to Finish, which calls the callback.
 */
#include "core/run/PreBuildRunner.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include "core/log/Console.h"
#include "core/threads/WorkerThreadSignals.h"
#include "core/run/process/ChildProcess.h"
#include "core/run/process/SyncCommand.h"
#include "core/text/Trim.h"

namespace {

OutputRange CompleteLines(OutputBuffer& text) { return text.Range(0, text.CompleteLinesEnd()); }

}  // namespace

PreBuildRunner::PreBuildRunner(RunListener& listener) : m_listener(listener) {}

PreBuildRunner::~PreBuildRunner() {
    // Set before Stop, which waits for the worker: the command in progress sees the flag through
    // its limit and is ended, instead of running on to its own end or the time limit.
    m_cancel = true;
    m_worker.Stop();
    for (ChildProcess* process : m_background) process->Abandon();
}

size_t PreBuildRunner::BackgroundCount() const {
    size_t running = 0;
    for (ChildProcess* process : m_background)
        if (!process->HasEnded()) ++running;
    return running;
}

void PreBuildRunner::RunForBuild(const AgentSettings& settings, const BuildAssignment& build, ExecutionEnv env,
                                 std::function<void()> done) {
    m_listener.OnRunLog("INFO", "Running pre build commands for App: " + build.app_name);
    std::vector<Step> steps;
    for (const PreBuildCommand& entry : settings.pre_build_commands) {
        if (!entry.enabled) continue;
        // An entry without an application name fits every build. For a build of "Shop", entries
        // for "" and "Shop" go on, while one for "Blog" is only printed.
        if (!entry.app_name.empty() && entry.app_name != build.app_name) {
            PrintOut("Ignore " + entry.command + " for " + entry.app_name + "\n");
            continue;
        }
        if (entry.command.empty()) continue;
        steps.push_back({entry.command, entry.run_in_background, false});
    }
    Begin(std::move(steps), settings, build, std::move(env), std::move(done));
}

void PreBuildRunner::RunBeforeTest(const AgentSettings& settings, const BuildAssignment& build, ExecutionEnv env,
                                   std::function<void()> done) {
    std::vector<Step> steps;
    // The step is queued as waited whatever run_in_background says, so the callback comes only
    // after the command has ended.
    for (const PreBuildCommand& entry : settings.pre_build_commands)
        if (entry.enabled && !entry.command.empty() && entry.run_before_each_test_script)
            steps.push_back({entry.command, false, true});
    Begin(std::move(steps), settings, build, std::move(env), std::move(done));
}

void PreBuildRunner::Begin(std::vector<Step> steps, const AgentSettings& settings, const BuildAssignment& build,
                           ExecutionEnv env, std::function<void()> done) {
    Sweep();
    m_steps.assign(steps.begin(), steps.end());
    m_env = std::move(env);
    m_env.cwd = build.agent_work_dir;
    m_workDir = build.agent_work_dir;
    // A command the build waits for gets the same limit as a test: one that hangs (a fetch from a
    // server that never answers) would otherwise hold the agent for good.
    m_limitSeconds = settings.test_timeout;
    m_graceSeconds = settings.kill_grace;
    m_done = std::move(done);
    // A flag left by an earlier Cancel would make Next drop the new steps at once.
    m_cancel = false;
    m_busy = true;
    Next();
}

void PreBuildRunner::Next() {
    // With no step to wait for, the callback is called from inside RunForBuild or RunBeforeTest,
    // before they return.
    if (m_cancel || m_steps.empty()) {
        m_steps.clear();
        Finish();
        return;
    }
    Step step = m_steps.front();
    m_steps.pop_front();
    // The agent's own working folder moves with the commands, as users of relative paths expect.
    wxSetWorkingDirectory(wxString::FromUTF8(m_workDir));
    if (step.background) {
        StartBackground(step);
        Next();
    } else {
        StartWaited(step);
    }
}

void PreBuildRunner::Finish() {
    m_busy = false;
    // Moved out, with m_busy already cleared, because the callback may start the next run, whose
    // Begin sets both again.
    auto done = std::move(m_done);
    m_done = nullptr;
    if (done) done();
}

// Does not call Finish itself: the command in progress ends early, AfterWaited calls Next, and
// that finds m_cancel set and finishes.
void PreBuildRunner::Cancel() {
    m_cancel = true;
    m_steps.clear();
}

void PreBuildRunner::StartBackground(const Step& step) {
    m_listener.OnRunLog("INFO", "{PRE-BUILD} Background Executing '" + step.command);
    auto* process = new ChildProcess(this);
    process->MarkAsBackgroundCommand();
    process->SetKillGrace(m_graceSeconds * 1000);
    const long pid = process->Launch(step.command, m_env);
    // No process was started, so the object is deleted here; only launched ones enter the list
    // that Sweep clears.
    if (pid == 0) {
        m_listener.OnRunLog("INFO", "{PRE-BUILD} Failed to launch background process '" + step.command);
        PrintErr("Process launch error0\n");
        delete process;
    } else {
        m_background.push_back(process);
        m_listener.OnRunLog("INFO", "{PRE-BUILD} background process id: " + std::to_string(pid));
    }
    const std::string line = "{PRE-BUILD} '" + m_workDir + "': " + step.command + " =>  | ";
    m_listener.OnRunLog("INFO", line);
    wxLogMessage("%s", wxString::FromUTF8(line));
    PrintOut("in " + m_env.cwd + " running command => " + step.command + "\n");
}

void PreBuildRunner::StartWaited(const Step& step) {
    if (!step.beforeTest) m_listener.OnRunLog("INFO", "{PRE-BUILD} Executing '" + step.command);
    const ExecutionEnv env = m_env;
    // The running command watches m_cancel through this pointer; the member outlives it because
    // the destructor stops the worker first.
    const SyncCommandLimit limit{m_limitSeconds, m_graceSeconds, &m_cancel};
    // The step is captured by value, as the reference points into Next, which may have returned
    // before the job runs.
    m_worker.Post([this, step, env, limit] {
        LeaveSignalsToTheLoop();
        std::vector<std::string> out, err;
        SyncCommandEnding ending = SyncCommandEnding::Finished;
        RunCommandSync(step.command, env, out, err, limit, &ending);
        // Back to the loop's thread, where the steps, the listener and the callback are used
        // without locks.
        CallAfter([this, step, ending, out = std::move(out), err = std::move(err)]() mutable {
            AfterWaited(step, static_cast<int>(ending), std::move(out), std::move(err));
        });
    });
}

void PreBuildRunner::AfterWaited(const Step& step, int endingValue, std::vector<std::string> out,
                                 std::vector<std::string> err) {
    const auto ending = static_cast<SyncCommandEnding>(endingValue);
    // An early end adds a warning; the output gathered is still logged below. After a time limit
    // the remaining steps go on, after a cancel Next drops them.
    if (ending != SyncCommandEnding::Finished) {
        const std::string line = ending == SyncCommandEnding::TimeLimit
                                     ? "{PRE-BUILD} '" + step.command + "' was ended after the time limit of " +
                                           std::to_string(m_limitSeconds) + " s"
                                     : "{PRE-BUILD} '" + step.command + "' was ended because the agent is stopping";
        m_listener.OnRunLog("WARN", line);
        wxLogMessage("%s", wxString::FromUTF8(line));
    }
    if (step.beforeTest) {
        wxLogMessage("Run prebuild command before each test: %s => %s | %s", wxString::FromUTF8(step.command),
                     wxString::FromUTF8(JoinLines(out)), wxString::FromUTF8(JoinLines(err)));
    } else {
        const std::string line = "{PRE-BUILD} '" + m_workDir + "': " + step.command + " => " +
                                 TrimRight(JoinLines(out)) + " | " + TrimRight(JoinLines(err));
        m_listener.OnRunLog("INFO", line);
        wxLogMessage("%s", wxString::FromUTF8(line));
        // Output of a git command also goes out as final output, after a header of its own, if it
        // has two lines or more; a "git pull" that prints one line is only logged.
        if (step.command.find("git") != std::string::npos && out.size() >= 2) {
            OutputBuffer header, text, errors;
            header.Append(std::string_view("{PRE-BUILD}: " + step.command + "\n"));
            m_listener.OnRunFinalOutput(header.All(), OutputRange{});
            const std::string outText = JoinLines(out), errText = JoinLines(err);
            text.Append(std::string_view(outText));
            errors.Append(std::string_view(errText));
            m_listener.OnRunFinalOutput(text.All(), errors.All());
        }
        PrintOut("in " + m_env.cwd + " running command => " + step.command + "\n");
    }
    Next();
}

// Background commands that have ended and been reported are let go.
void PreBuildRunner::Sweep() {
    for (auto it = m_background.begin(); it != m_background.end();) {
        if ((*it)->HasEnded()) {
            (*it)->ReleaseFromSlot();
            it = m_background.erase(it);
        } else {
            ++it;
        }
    }
}

void PreBuildRunner::OnChildOutput(ChildProcess&, const OutputRange&) {}
void PreBuildRunner::OnChildOutputEnd(ChildProcess&) {}

// Reached for background commands only, as waited ones run through RunCommandSync. Errors go out
// before output, and the process stays in the list until Sweep.
void PreBuildRunner::OnChildEnded(ChildProcess&, OutputBuffer& output, OutputBuffer& errors) {
    wxLogMessage("[INFO] The test verification process termindates");
    m_listener.OnRunFinalOutput(OutputRange{}, CompleteLines(errors));
    m_listener.OnRunFinalOutput(CompleteLines(output), OutputRange{});
}
