// Starting build tests and local verification runs as child processes, and taking their end.
#include <unistd.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/run/ChildProcess.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/JUnitResult.h"
#include "core/results/SafeFiles.h"
#include "core/run/SpecPathGuard.h"

namespace {

// The length test comes first because s.size() - suffix.size() is unsigned and would wrap for a
// short s. "a.ts" with ".ts" compares 3 characters from position 1. Case counts: "a.TS" does not
// match.
bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Blank or empty input returns an empty string before the last position is looked up, so
// find_last_not_of finds a character whenever it is reached.
std::string TrimBoth(const std::string& s) {
    const char* ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Cuts the tail, then the head: " a b \n" becomes " a b", then "a b". Text of blanks alone is
// emptied by the first erase, and the second then removes nothing.
void TrimInPlace(std::string& s) {
    const char* ws = " \t\n\v\f\r";
    size_t end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
}

// The extension comes back without its dot: " /p/Login.TXT " gives "txt". A name without an
// extension gives an empty string.
std::string LowerExtension(const std::string& path) {
    std::string ext = wxFileName(wxString::FromUTF8(TrimBoth(path))).GetExt().Lower().utf8_string();
    return ext;
}

}  // namespace

// The mutex is held only to copy m_tempDirectory and is free again before the environment is
// built. The caller gets a copy of m_heldEnv, so a working folder or variable set on that copy
// must be written back, as both launch paths do.
ExecutionEnv BuildCycle::BuildEnvironmentFor(const std::string& appName) {
    std::string tempDirectory;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tempDirectory = m_tempDirectory;
    }
    m_heldEnv = BuildExecutionEnv(Settings(), CurrentBuild(), appName, tempDirectory, CurrentProcessEnvironment());
    m_hasHeldEnv = true;
    return m_heldEnv;
}

// The slot names the one process whose end may stop the test's time limit. The earlier process is
// released from the slot, not deleted here; passing the process already held releases nothing.
void BuildCycle::ReplaceExecutionProcess(ExecutionProcess* process) {
    if (m_executionProcess && m_executionProcess != process) m_executionProcess->ReleaseFromSlot();
    m_executionProcess = process;
}

void BuildCycle::ReplaceVerificationProcess(VerificationProcess* process) {
    if (m_verificationProcess && m_verificationProcess != process) m_verificationProcess->ReleaseFromSlot();
    m_verificationProcess = process;
}

// The pre-build commands run before the test record is copied and the start time taken, so files
// they write are not stamped as later than the test's start. Each early return goes through
// CompleteWithoutProcess, without which the build would wait for an end that never comes.
void BuildCycle::StartTestExecution() {
    RunPreBuildCommandsBeforeTest();
    TestRun test = CurrentTest();
    m_view.AppendLog("INFO", "Execute test: " + CutForLog(test.spec_file));
    m_view.SetTest(test.spec_file);
    // The file system stamps files with the coarse clock: a result written after this moment is
    // never older than it.
    clock_gettime(CLOCK_REALTIME_COARSE, &m_testStart);
    if (m_testEnd != TestEnd::Normal) {
        // Stopped between the hand-out and now: the server still hears about the test.
        CompleteWithoutProcess(TestEndReason());
        return;
    }
    // Covers the empty command too, and only the wording differs. "/p/a.txt" without a command
    // reports "|txt|"; a command of 5 characters is refused, one of 6 goes on.
    if (test.command.size() <= 5) {
        std::string reason = test.command.empty()
                                 ? "test execution of this file extension not supported yet: |" +
                                       LowerExtension(test.script_path) + "|"
                                 : "test command too short: " + test.command;
        CompleteWithoutProcess(reason);
        return;
    }
    BuildAssignment build = CurrentBuild();
    const std::string refusal = RefuseSpec(test, build.agent_work_dir);
    if (!refusal.empty()) {
        CompleteWithoutProcess(refusal);
        return;
    }
    // Must follow the refusal check, so that a refused script clears no result, and precede the
    // launch, or it could delete the result the new test has just written.
    PrepareResultsFolder(test);
    RunTestProcess(build.test_syntax_framework, build.app_name, test.command);
}

void BuildCycle::RunTestProcess(const std::string& framework, const std::string& appName,
                                const std::string& command) {
    wxLogMessage("[INFO] run test for App '%s': %s", wxString::FromUTF8(appName),
                 wxString::FromUTF8(CutForLog(command)));
    ExecutionEnv env = BuildEnvironmentFor(appName);
    TestRun test = CurrentTest();
    // The script's ending is asked before the framework, so a .feature file in a playwrighttest
    // build takes this branch and gets no Playwright variable. "/p/features/a.feature" runs in
    // "/p".
    if (EndsWith(test.script_path, ".feature")) {
        env.cwd = ParentOfScriptDir(test.script_path);
    } else if (framework == "playwrighttest" || EndsWith(test.script_path, ".ts")) {
        env.cwd = ParentOfScriptDir(test.script_path);
        env.vars["PLAYWRIGHT_JUNIT_OUTPUT_NAME"] = test.result_file;
    } else {
        env.cwd = CurrentBuild().agent_work_dir;
    }
    // Replaces the copy kept by BuildEnvironmentFor, which lacks the working folder and the
    // Playwright variable chosen above.
    m_heldEnv = env;

    auto* process = new ExecutionProcess(this);
    process->SetKillGrace(Settings().kill_grace * 1000);
    // The slot is filled before the launch because the process may end during it, and
    // OnExecutionProcessEnded recognises the current test by this pointer.
    ReplaceExecutionProcess(process);
    long pid = process->Launch(command, env);
    // For a process that has already ended, a group recorded or a timer started now would come
    // after the end handler's clean-up and outlive the test.
    if (pid != 0 && !process->HasEnded()) {
        RecordTestGroup(pid);
        StartTimeLimit(m_testLimitTimer);
    }
    if (pid == 0) {
        PrintErr("!! Process launch error: " + std::to_string(pid) + "\n");
        // The slot is cleared before the delete so that it never points to a freed object.
        // Completion comes last, as it may lead on to the next test.
        if (m_executionProcess == process) m_executionProcess = nullptr;
        delete process;
        CompleteWithoutProcess("Process launch error: cannot start '" + command + "'");
    }
}

// Whatever a test left at the result path (a FIFO would block the reading, a folder or a link
// would hide the next result) goes before the next test starts, without following a link; and
// what lies in the folder now is remembered, so that the clean-up leaves the user's files alone.
void BuildCycle::PrepareResultsFolder(const TestRun& test) {
    RemoveNoFollow(test.result_file, [this](const std::string& what, const std::string& path) {
        Warn(what + " " + CutForLog(path));
    });
    // Runs after the removal, otherwise a leftover result in this folder would be remembered as
    // one of the user's files.
    m_resultsGuard.BeginTest(Settings().test_results_dir);
}

// Without a process no completion would follow and the build would stall: tell the user and
// the server, and move on to the next test.
void BuildCycle::CompleteWithoutProcess(const std::string& reason) {
    TestRun test = CurrentTest();
    // A record without a build, such as the default build_id of -1, has no server waiting for a
    // result.
    if (test.build_id <= 0) return;
    m_view.AppendLog("WARN", "No test process started for " + CutForLog(test.spec_file) + ": " + CutForLog(reason));
    SendTestResultToServer(LoadErrorDocument(reason), "", AfterPost::Finish);
}

namespace {

// A child's last line without a line end: completed, or (keepUnterminated false) left out.
OutputRange CompleteLines(OutputBuffer& text, bool keepUnterminated) {
    // With "ok\nabc" in the buffer, true appends a line end to the buffer itself and returns
    // "ok\nabc\n"; false leaves the buffer alone and returns "ok\n". An empty buffer stays empty.
    if (keepUnterminated) {
        if (!text.Empty() && text.At(text.Size() - 1) != '\n') text.Append(std::string_view("\n"));
        return text.All();
    }
    return text.Range(0, text.CompleteLinesEnd());
}

std::string TrimmedText(const OutputRange& range) {
    std::string text = range.Text();
    TrimInPlace(text);
    return text;
}

}  // namespace

void BuildCycle::ShowLiveOutput(const void* source, const OutputRange& lines) {
    Guarded([&] { m_view.ShowLiveTestOutput(source, lines); });
}

void BuildCycle::EndLiveOutput(const void* source) {
    Guarded([&] { m_view.EndLiveTestOutput(source); });
}

void BuildCycle::OnExecutionProcessEnded(ExecutionProcess* process, OutputBuffer& outputBuffer,
                                         OutputBuffer& errorBuffer) {
    // A process already replaced in the slot must not stop the time limit or erase the group
    // record of the test that followed it.
    if (process == m_executionProcess) {
        m_testLimitTimer.Stop();
        ForgetTestGroup();
    }
    Guarded([&] {
        const OutputRange output = CompleteLines(outputBuffer, true);
        const OutputRange errors = CompleteLines(errorBuffer, true);
        m_view.AppendTestOutputRanges(output, errors);

        TestRun test = CurrentTest();
        std::string resultsDir = Settings().test_results_dir;
        // The move is tried only while nothing lies at result_file, so the rename does not replace
        // a result already there. It comes before OnCompleteTestExecution so that the file is in
        // place when the completion is handled.
        if (test.build_id > 0 && test.command.find("cucumber") != std::string::npos &&
            KindOf(test.result_file) == EntryKind::Missing) {
            // Only a file the test made is moved: never the user's, never a link.
            const std::string from = m_resultsGuard.FirstTestMadeXml(resultsDir);
            if (!from.empty()) {
                PrintOut("[DEBUG} cucumber xml file: " + CutForLog(from) + "\n");
                std::rename(from.c_str(), test.result_file.c_str());
            }
        }
        // The callback holds its own copy of the range and builds the trimmed string only when
        // called, so a long output is not copied into a string before it is asked for.
        OnCompleteTestExecution([output] { return TrimmedText(output); });
    });
    CheckTestsEnded();
}

// Works on a private TestRun whose build_id stays -1, so BuildTestCommand does not choose the
// build form and the current test's record is left alone. Output and errors go to the view, with
// no result sent to the server from here.
void BuildCycle::VerifyTest(const std::string& appName, const std::string& testFile) {
    TestRun local;
    std::string command = BuildTestCommand(testFile, local);
    if (command.empty()) {
        m_view.AppendTestOutput("Unsupported test format: " + testFile, "");
        return;
    }
    ExecutionEnv env = BuildEnvironmentFor(appName);
    env.cwd = ParentOfScriptDir(testFile);
    m_heldEnv.cwd = env.cwd;
    wxLogMessage("[DEBUG] Execute Command: %s", wxString::FromUTF8(command));
    m_view.AppendTestOutput(command + "\n\n", "");
    // Switched off before the launch, because the end handler switches it on again and may run
    // during the launch; the other order could leave it off for good. A failed launch has no end
    // handler, so that branch switches it on itself.
    m_view.EnableRunButton(false);
    auto* process = new VerificationProcess(this);
    process->SetKillGrace(Settings().kill_grace * 1000);
    ReplaceVerificationProcess(process);
    long pid = process->Launch(command, env);
    if (pid != 0 && !process->HasEnded()) StartTimeLimit(m_verificationLimitTimer);
    if (pid == 0) {
        PrintErr("Process launch error" + std::to_string(pid) + "\n");
        m_view.EnableRunButton(true);
        if (m_verificationProcess == process) m_verificationProcess = nullptr;
        delete process;
    }
}

void BuildCycle::OnVerificationProcessEnded(VerificationProcess* process, OutputBuffer& output, OutputBuffer& errors) {
    // The end of a background command leaves the limit running, as does the end of a process no
    // longer in the slot.
    if (process == m_verificationProcess && !process->IsBackgroundCommand()) m_verificationLimitTimer.Stop();
    Guarded([&] {
        wxLogMessage("[INFO] The test verification process termindates");
        m_view.EnableRunButton(true);
        // Errors are shown ahead of the output, with an empty range for the stream not meant.
        // Unlike a build test's end, a last line without a line end is left out.
        m_view.AppendTestOutputRanges(OutputRange{}, CompleteLines(errors, false));
        m_view.AppendTestOutputRanges(CompleteLines(output, false), OutputRange{});
    });
    CheckTestsEnded();
}
