/*
 * Runs one test file on request, apart from the build's state, and shows its command, verdict and
 * output in the view. Verify prepares the command and environment and starts the runner; the
 * callback installed by the constructor shows the result, enables the Run button again and reports
 * the end.
 */
#include "core/cycle/LocalRun.h"

#include <wx/log.h>

#include "core/cycle/view/AgentView.h"
#include "core/log/Console.h"
#include "core/results/LocalRunVerdict.h"
#include "core/run/LocalRunner.h"
#include "core/run/TestExecutor.h"

namespace {

// A child's last line without a line end is left out of a local run's output.
OutputRange CompleteLinesOnly(OutputBuffer& text) { return text.Range(0, text.CompleteLinesEnd()); }

}  // namespace

LocalRun::LocalRun(Needs needs) : m_needs(std::move(needs)) {
    // The callback uses m_needs through this. m_needs is declared before m_runner and so is
    // destroyed after it.
    m_runner = std::make_unique<LocalRunner>(
        m_needs.listener, [this](bool current, int exitStatus, OutputBuffer& out, OutputBuffer& err) {
            m_needs.guarded([&] {
                wxLogMessage("[INFO] The test verification process termindates");
                if (current) m_needs.view.EnableRunButton(true);
                // The verdict first: what the run's JUnit output says, else how it ended.
                m_needs.view.AppendTestOutput(LocalRunVerdict(out.Text(), exitStatus) + "\n", "");
                m_needs.view.AppendTestOutputRanges(OutputRange{}, CompleteLinesOnly(err));
                m_needs.view.AppendTestOutputRanges(CompleteLinesOnly(out), OutputRange{});
            });
            // Outside the guarded step, so those waiting are told even when showing the result
            // threw and the handler took the exception.
            m_needs.ended();
        });
}

// Defined here because unique_ptr needs the complete LocalRunner to delete it, and the header only
// declares that class.
LocalRun::~LocalRun() = default;

void LocalRun::Verify(const std::string& appName, const std::string& testFile,
                      const AgentSettings& settings) {
    TestRun local;
    std::string command = BuildTestCommand(testFile, local);
    if (command.empty()) {
        m_needs.view.AppendTestOutput("Unsupported test format: " + testFile, "");
        return;
    }
    ExecutionEnv env = m_needs.environment(appName, settings);
    env.cwd = ParentOfScriptDir(testFile);
    wxLogMessage("[DEBUG] Execute Command: %s", wxString::FromUTF8(command));
    m_needs.view.AppendTestOutput(command + "\n\n", "");
    // Disabled before the start, so this cannot undo the enabling done by the end callback. A
    // failed start enables it again below.
    m_needs.view.EnableRunButton(false);
    if (!m_runner->Start(command, env, settings.test_timeout, settings.kill_grace)) {
        PrintErr("Process launch error0\n");
        m_needs.view.EnableRunButton(true);
    }
}

void LocalRun::Stop(int killGraceSeconds) { m_runner->Stop(killGraceSeconds); }

void LocalRun::EndNow(int killGraceSeconds) { m_runner->EndNow(killGraceSeconds); }

bool LocalRun::Running() const { return m_runner->Running(); }
