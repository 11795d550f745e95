// Test entry point: a console wx application around GoogleTest. wx logging goes to stderr and
// a failed wx assertion fails the test instead of opening a box.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>

#include "support/TestSupport.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion failed in " << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No test reaches the user's own configuration folder: the agent's folder is a fresh one,
    // and a run that changed $HOME/.tandrel all the same fails.
    testsupport::TempDir configDir;
    setenv("TANDREL_AGENT_CONFIG_DIR", configDir.path().c_str(), 1);
    const std::string userFolderBefore = testsupport::UserConfigFolderState();
    wxApp::SetInstance(new wxAppConsole);
    wxEntryStart(argc, argv);
    wxTheApp->SetAppName("tandrel-agent");
    wxTheApp->CallOnInit();
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(FailOnAssert);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One event loop for the whole run, active before any worker thread exists: threads that
    // post events wake the active loop, so it must not come and go under them.
    auto* loop = new wxEventLoop;
    wxEventLoopBase::SetActive(loop);
    int rc = RUN_ALL_TESTS();
    wxEventLoopBase::SetActive(nullptr);
    delete loop;
    wxTheApp->OnExit();
    wxEntryCleanup();
    const std::string userFolderAfter = testsupport::UserConfigFolderState();
    if (userFolderAfter != userFolderBefore) {
        std::fprintf(stderr, "FAILED: the test run changed $HOME/.tandrel\nbefore:\n%s\nafter:\n%s\n",
                     userFolderBefore.c_str(), userFolderAfter.c_str());
        return 1;
    }
    return rc;
}
