// Helpers shared by the GUI tests: a fixture that builds the real main window over a temporary
// configuration folder, message-box expectations that record what the box said, and small
// readers for the widgets and the shared log files.
#pragma once

#include <gtest/gtest.h>
#include <wx/colour.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/weakref.h>

#include <memory>
#include <string>

#include "gui/MainFrame.h"
#include "support/TestSupport.h"

namespace guitest {

// The configuration file the tests write; the server URL is a closed loopback port.
std::string ConfigXml(bool startOnLaunch);

// Builds a MainFrame (shown, made the top window) over a fresh configuration folder and
// destroys it after the test unless the test destroyed it itself.
class MainFrameTest : public ::testing::Test {
  protected:
    void TearDown() override;

    MainFrame* CreateFrame(bool startOnLaunch);
    // A new main window over the configuration folder as it is now, shown and laid out.
    MainFrame* OpenFrame();
    MainFrame* Frame() const { return m_frame; }
    const std::string& ConfigDir() const { return m_configDir->path(); }
    // Runs the event loop until the frame object has been deleted; true when it was.
    bool WaitUntilFrameDeleted(int timeoutMs);

    wxWeakRef<MainFrame> m_frame;

  private:
    std::unique_ptr<testsupport::TempDir> m_configDir;
    std::unique_ptr<testsupport::ScopedEnv> m_configEnv;
};

// What a message box intercepted by wxTEST_DIALOG showed.
struct SeenBox {
    int count = 0;
    wxString caption;
    wxString message;
    long style = 0;
};

// Expects a wxMessageDialog, answers it with the given id and records it into *seen.
class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
  public:
    ExpectMessageBox(int answer, SeenBox* seen) : m_answer(answer), m_seen(seen) {}

  protected:
    int OnInvoked(wxMessageDialog* box) const override;

  private:
    int m_answer;
    SeenBox* m_seen;
};

// Size of a file in bytes, 0 when it does not exist.
long long FileSize(const std::string& path);
// What was appended to a file after it had the given size.
std::string AppendedSince(const std::string& path, long long offset);

std::string StatusText(MainFrame* frame, int field = 0);
// "(r,g,b)" for readable failure messages; "(none)" for an unset colour.
std::string Describe(const wxColour& colour);
// The colour the dashboard uses for idle text in the current system appearance.
wxColour DefaultTextColour();

// Makes a button act as if it had been clicked: its handlers run synchronously.
void Click(wxWindow* button);

}  // namespace guitest
