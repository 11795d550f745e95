// Starting build tests and local verification runs as child processes, and taking their end.
#include <unistd.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <nlohmann/json.hpp>

#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/run/ChildProcess.h"
#include "core/log/Console.h"

namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string TrimBoth(const std::string& s) {
    const char* ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void TrimInPlace(std::string& s) {
    const char* ws = " \t\n\v\f\r";
    size_t end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
}

std::string LowerExtension(const std::string& path) {
    std::string ext = wxFileName(wxString::FromUTF8(TrimBoth(path))).GetExt().Lower().utf8_string();
    return ext;
}

}  // namespace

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

void BuildCycle::ReplaceExecutionProcess(ExecutionProcess* process) {
    if (m_executionProcess && m_executionProcess != process) m_executionProcess->ReleaseFromSlot();
    m_executionProcess = process;
}

void BuildCycle::ReplaceVerificationProcess(VerificationProcess* process) {
    if (m_verificationProcess && m_verificationProcess != process) m_verificationProcess->ReleaseFromSlot();
    m_verificationProcess = process;
}

void BuildCycle::StartTestExecution() {
    RunPreBuildCommandsBeforeTest();
    TestRun test = CurrentTest();
    m_view.AppendLog("INFO", "Execute test: " + test.spec_file);
    m_view.SetTest(test.spec_file);
    if (test.command.size() <= 5) {
        std::string reason = test.command.empty()
                                 ? "test execution of this file extension not supported yet: |" +
                                       LowerExtension(test.script_path) + "|"
                                 : "test command too short: " + test.command;
        CompleteWithoutProcess(reason);
        return;
    }
    if (FileExists(test.result_file)) unlink(test.result_file.c_str());
    BuildAssignment build = CurrentBuild();
    RunTestProcess(build.test_syntax_framework, build.app_name, test.command);
}

void BuildCycle::RunTestProcess(const std::string& framework, const std::string& appName,
                                const std::string& command) {
    wxLogMessage("[INFO] run test for App '%s': %s", wxString::FromUTF8(appName), wxString::FromUTF8(command));
    ExecutionEnv env = BuildEnvironmentFor(appName);
    TestRun test = CurrentTest();
    if (EndsWith(test.script_path, ".feature")) {
        env.cwd = ParentOfScriptDir(test.script_path);
    } else if (framework == "playwrighttest" || EndsWith(test.script_path, ".ts")) {
        env.cwd = ParentOfScriptDir(test.script_path);
        env.vars["PLAYWRIGHT_JUNIT_OUTPUT_NAME"] = test.result_file;
    } else {
        env.cwd = CurrentBuild().agent_work_dir;
    }
    m_heldEnv = env;

    auto* process = new ExecutionProcess(this);
    ReplaceExecutionProcess(process);
    long pid = process->Launch(command, env);
    if (pid == 0) {
        PrintErr("!! Process launch error: " + std::to_string(pid) + "\n");
        if (m_executionProcess == process) m_executionProcess = nullptr;
        delete process;
        CompleteWithoutProcess("Process launch error: cannot start '" + command + "'");
    }
}

// Without a process no completion would follow and the build would stall: tell the user and
// the server, and move on to the next test.
void BuildCycle::CompleteWithoutProcess(const std::string& reason) {
    TestRun test = CurrentTest();
    if (test.build_id <= 0) return;
    m_view.AppendLog("WARN", "No test process started for " + test.spec_file + ": " + reason);
    nlohmann::json doc = {{"TEST_LOAD_ERROR", reason}};
    PostOutcome outcome = SendTestResultToServer(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "");
    if (outcome == PostOutcome::Failed)
        m_view.AppendLog("WARN", "Failed to post results to the server after retries, for test script: " +
                                     test.spec_file);
    else
        m_view.AppendLog("INFO", "Results sent OK");
    FinishTest();
}

namespace {

// A child's last line without a line end: completed, or (keepUnterminated false) left out.
OutputRange CompleteLines(OutputBuffer& text, bool keepUnterminated) {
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

void BuildCycle::OnExecutionProcessEnded(ExecutionProcess*, OutputBuffer& outputBuffer, OutputBuffer& errorBuffer) {
    Guarded([&] {
        const OutputRange output = CompleteLines(outputBuffer, true);
        const OutputRange errors = CompleteLines(errorBuffer, true);
        m_view.AppendTestOutputRanges(output, errors);

        TestRun test = CurrentTest();
        std::string resultsDir = Settings().test_results_dir;
        if (test.build_id > 0 && test.command.find("cucumber") != std::string::npos && !FileExists(test.result_file)) {
            wxDir dir(wxString::FromUTF8(resultsDir));
            wxString first;
            if (dir.IsOpened() && dir.GetFirst(&first, "*.xml", wxDIR_FILES)) {
                std::string from = resultsDir + "/" + first.utf8_string();
                PrintOut("[DEBUG} cucumber xml file: " + from + "\n");
                std::rename(from.c_str(), test.result_file.c_str());
            }
        }
        OnCompleteTestExecution([output] { return TrimmedText(output); });
    });
}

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
    m_view.EnableRunButton(false);
    auto* process = new VerificationProcess(this);
    ReplaceVerificationProcess(process);
    long pid = process->Launch(command, env);
    if (pid == 0) {
        PrintErr("Process launch error" + std::to_string(pid) + "\n");
        m_view.EnableRunButton(true);
        if (m_verificationProcess == process) m_verificationProcess = nullptr;
        delete process;
    }
}

void BuildCycle::OnVerificationProcessEnded(VerificationProcess*, OutputBuffer& output, OutputBuffer& errors) {
    Guarded([&] {
        wxLogMessage("[INFO] The test verification process termindates");
        m_view.EnableRunButton(true);
        m_view.AppendTestOutputRanges(OutputRange{}, CompleteLines(errors, false));
        m_view.AppendTestOutputRanges(CompleteLines(output, false), OutputRange{});
    });
}
