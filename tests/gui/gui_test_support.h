// Helpers shared by the GUI tests: a fixture that builds the real main window over a temporary
// configuration folder, message-box expectations that record what the box said, and small
// readers for the widgets and the shared log files.
#pragma once

#include <gtest/gtest.h>
#include <wx/colour.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <string>

#include "gui/MainFrame.h"
#include "support/TestSupport.h"

class StatsListCtrl;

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

// ---- the window in each language on a machine whose only locales are C and C.UTF-8 ----

struct OnlyCLanguage {
    const char* name;            // in test and picture names
    const char* code;            // as the About page writes it to locale.txt
    const char* saveOutputText;  // the Test Output page's save button in that language
};
extern const OnlyCLanguage kOnlyC[4];
std::string OnlyCLanguageName(const ::testing::TestParamInfo<OnlyCLanguage>& info);

// What a process starts with when the language's locale does not exist: the C locale, LOCPATH
// at an empty folder, the language's code in locale.txt of the configuration folder it points
// TANDREL_AGENT_CONFIG_DIR at (m_config), and the agent's catalogs loaded from it.
class OnlyCUtf8Test : public MainFrameTest, public ::testing::WithParamInterface<OnlyCLanguage> {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string m_oldLocale;
    testsupport::TempDir m_noLocales;
    testsupport::TempDir m_config;
    std::unique_ptr<testsupport::ScopedEnv> m_locpath;
    std::unique_ptr<testsupport::ScopedEnv> m_configDir;
    std::unique_ptr<wxLocale> m_locale;
};

// Selects every page of the window in turn, and every tab of the notebooks on the Settings page,
// and calls `look` with a name for what is shown ("1-dashboard", "2-settings-1", ..., "5-about").
// Every page is made before the first look, so checks that walk the window see all of them.
void ShowEveryPage(MainFrame* frame, const std::function<void(const std::string& page)>& look);

// A picture of the window (the main window, a dialog) as drawn, saved as a PNG at
// <test artifacts>/<relativePath>.
void SaveScreenshot(wxTopLevelWindow* frame, const std::string& relativePath);

// Every button, check box, radio button and label in the window has a text, except those whose
// text is data filled in later (the running build and test, tool versions) and the command
// table's check boxes.
void ExpectNoEmptyLabel(MainFrame* frame, const std::string& where);

// Every cell of the dashboard's list is narrower than its column (with GTK's padding).
void ExpectCellsFitColumns(StatsListCtrl* stats, const std::string& where);

// Every column header of every list shown in the window fits its column (with a header's padding).
void ExpectHeadersFit(MainFrame* frame, const std::string& where);

}  // namespace guitest
