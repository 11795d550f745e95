// Entry point of the GUI tests: a bare GUI application (none of the agent's start-up steps)
// around GoogleTest. Nothing may wait for a click: wx logging goes to standard error, a failed
// wx assertion fails the running test, and a modal box that no wxTEST_DIALOG expected fails
// the test and is answered with Cancel instead of being shown.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include <cstdio>
#include <memory>

#include "support/TestSupport.h"

namespace {

class GuiTestApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    std::fprintf(stderr, "wx assertion failed at %s:%d in %s: %s %s\n",
                 static_cast<const char*>(file.utf8_str()), line, static_cast<const char*>(func.utf8_str()),
                 static_cast<const char*>(cond.utf8_str()), static_cast<const char*>(msg.utf8_str()));
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion failed in " << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
}

// Registered first, so it is asked last: wxTEST_DIALOG's own hooks see every box before it.
class RefuseUnexpectedBoxes : public wxModalDialogHook {
  protected:
    int Enter(wxDialog* dialog) override {
        wxString text = dialog->GetTitle();
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) text += " / " + box->GetMessage();
        ADD_FAILURE() << "unexpected modal dialog: " << text.utf8_str();
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    wxApp::SetInstance(new GuiTestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "gui_tests: cannot initialise the GUI toolkit (no display?)\n");
        return 2;
    }
    wxTheApp->SetAppName("tandrel-agent");
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(FailOnAssert);
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxGIFHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxTheApp->CallOnInit();

    RefuseUnexpectedBoxes refuseBoxes;
    refuseBoxes.Register();

    int rc;
    const std::string userFolderBefore = testsupport::UserConfigFolderState();
    {
        // Nothing reaches the user's own configuration folder, even outside a fixture.
        testsupport::TempDir configDir;
        testsupport::ScopedEnv configEnv("TANDREL_AGENT_CONFIG_DIR", configDir.path().c_str());
        rc = RUN_ALL_TESTS();

        for (wxWindow* window : wxTopLevelWindows) window->Destroy();
        testsupport::RunLoopUntil([] { return wxTopLevelWindows.empty(); }, 5000);
    }

    refuseBoxes.Unregister();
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
