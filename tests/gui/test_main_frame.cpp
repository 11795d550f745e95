// The main window as a user meets it: its shell, start-on-launch, the close confirmation, the
// "Unexpected Error" box, and a screenshot kept as a test artifact.
#include <wx/app.h>
#include <wx/aui/auibook.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/xrc/xmlres.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/delivery/Outbox.h"
#include "gui/AboutPanel.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/log/LogPanel.h"
#include "gui/log/LogView.h"
#include "gui/MyStatusBar.h"
#include "gui/output/OutputView.h"
#include "gui/settings/SettingsPanel.h"
#include "gui/output/TestOutputPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

bool IsTopLevel(wxWindow* window) {
    return std::find(wxTopLevelWindows.begin(), wxTopLevelWindows.end(), window) != wxTopLevelWindows.end();
}

std::string FirstLine(const wxString& text) { return text.BeforeFirst('\n').utf8_string(); }

}  // namespace

// ---- the shell ---------------------------------------------------------------------------

using MainFrameShell = MainFrameTest;

TEST_F(MainFrameShell, HasFiveTabsInOrderWithTheFirstSelected) {
    MainFrame* frame = CreateFrame(false);
    wxAuiNotebook* book = frame->PageBook();
    ASSERT_NE(book, nullptr);

    struct Tab {
        const char* caption;
        wxWindow* page;
        bool hasImage;
    };
    const Tab tabs[] = {{"Dashboard", frame->Dashboard(), true},
                        {"Settings", frame->Settings(), true},
                        {"Test Output", frame->TestOutput(), true},
                        {"Log", frame->Log(), true},
                        {"About", frame->About(), false}};
    ASSERT_EQ(book->GetPageCount(), std::size(tabs));
    for (size_t i = 0; i < std::size(tabs); ++i) {
        SCOPED_TRACE(tabs[i].caption);
        EXPECT_EQ(book->GetPageText(i).utf8_string(), tabs[i].caption);
        EXPECT_EQ(book->GetPage(i), tabs[i].page);
        EXPECT_EQ(book->GetPageBitmap(i).IsOk(), tabs[i].hasImage);
    }
    EXPECT_EQ(book->GetSelection(), 0);
}

TEST_F(MainFrameShell, SizeFontAndStatusBar) {
    MainFrame* frame = CreateFrame(false);
    // The described minimum, or more where the measured texts need it.
    EXPECT_GE(frame->GetMinSize().GetWidth(), 720);
    EXPECT_GE(frame->GetMinSize().GetHeight(), 556);
    EXPECT_GE(frame->GetSize().GetWidth(), 720);
    EXPECT_GE(frame->GetSize().GetHeight(), 556);
    EXPECT_EQ(frame->GetFont().GetPointSize(), 13);
    EXPECT_EQ(frame->GetFont().GetFamily(), wxFONTFAMILY_ROMAN);

    wxStatusBar* bar = frame->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar, static_cast<wxStatusBar*>(frame->StatusBar()));
    ASSERT_EQ(bar->GetFieldsCount(), 3);
    EXPECT_EQ(bar->GetStatusWidth(0), -1);
    EXPECT_EQ(bar->GetStatusWidth(1), 20);
    EXPECT_EQ(bar->GetStatusWidth(2), 20);
}

// The pages other than the Dashboard are built when first opened. The window has room for the
// small ones from the start; the Settings page, the largest, may grow it once, the first time it
// is opened, and everything fits from then on: no page moves or resizes the window again.
TEST_F(MainFrameShell, OpeningAPageGrowsTheWindowOnlyOnceForSettings) {
    MainFrame* frame = CreateFrame(false);
    frame->Show();
    testsupport::RunLoopFor(50);
    wxAuiNotebook* book = frame->PageBook();
    const auto openEveryPage = [&](const char* round) {
        SCOPED_TRACE(round);
        for (size_t page = 1; page < book->GetPageCount(); ++page) {
            SCOPED_TRACE(book->GetPageText(page).utf8_string());
            const wxSize before = frame->GetSize();
            const wxSize minimumBefore = frame->GetMinSize();
            book->SetSelection(page);
            testsupport::RunLoopFor(50);
            // Asking the frame for its Settings page would build it: tell it by its type.
            const bool settings = dynamic_cast<SettingsPanel*>(book->GetPage(page)) != nullptr;
            if (!settings || std::string(round) == "again") {
                EXPECT_EQ(frame->GetSize(), before);
                EXPECT_EQ(frame->GetMinSize(), minimumBefore);
            } else {
                // The page is measured once the toolkit has laid it out on screen, a moment after
                // it shows; on a busy machine that takes more than one turn of the loop.
                wxSize needed = frame->Settings()->FullContentSize();
                const auto fits = [&] {
                    const wxSize shown = book->GetPage(page)->GetSize();
                    return needed != wxDefaultSize && shown.GetWidth() >= needed.GetWidth() &&
                           shown.GetHeight() >= needed.GetHeight();
                };
                for (int wait = 0; wait < 60 && !fits(); ++wait) {
                    testsupport::RunLoopFor(50);
                    needed = frame->Settings()->FullContentSize();
                }
                ASSERT_NE(needed, wxDefaultSize) << "the page never had its size";
                EXPECT_GE(frame->GetSize().GetWidth(), before.GetWidth()) << "never shrinks";
                EXPECT_GE(frame->GetSize().GetHeight(), before.GetHeight()) << "never shrinks";
                EXPECT_GE(book->GetPage(page)->GetSize().GetWidth(), needed.GetWidth()) << "Settings fits";
                EXPECT_GE(book->GetPage(page)->GetSize().GetHeight(), needed.GetHeight()) << "Settings fits";
            }
            EXPECT_EQ(book->GetPage(page)->GetSize(), book->GetPage(0)->GetSize()) << "laid out like the others";
        }
    };
    openEveryPage("first");
    book->SetSelection(0);
    testsupport::RunLoopFor(50);
    openEveryPage("again");
}

// What the cycle sends to a page not opened yet is on it when it is opened, in order; the page
// on screen stays on screen meanwhile. A small page shows the drop of the oldest lines too.
TEST_F(MainFrameShell, LinesAndOutputSentBeforeAPageWasOpenedAreOnIt) {
    MainFrame* frame = CreateFrame(false);
    frame->Show();
    wxAuiNotebook* book = frame->PageBook();
    auto* log = dynamic_cast<LogPanel*>(book->GetPage(3));
    ASSERT_NE(log, nullptr);
    ASSERT_FALSE(log->IsBuilt());
    log->SetMaxLines(4);
    frame->AppendLog("INFO", "first");
    frame->AppendLog("WARN", "second\nthird");
    frame->AppendLog("ERROR", "fourth\nfifth");
    frame->AppendTestOutput("output of a test", "");
    testsupport::RunLoopFor(50);
    EXPECT_EQ(book->GetSelection(), 0);
    EXPECT_FALSE(log->IsBuilt());
    EXPECT_EQ(log->LineCount(), 4u);

    book->SetSelection(3);
    testsupport::RunLoopFor(50);
    ASSERT_TRUE(log->IsBuilt());
    ASSERT_NE(log->View(), nullptr);
    ASSERT_EQ(log->View()->LineCount(), 4u);
    EXPECT_NE(log->View()->LineText(0).find("second"), std::string::npos);
    EXPECT_EQ(log->View()->LineText(1), "third");
    EXPECT_NE(log->View()->LineText(2).find("fourth"), std::string::npos);
    EXPECT_EQ(log->View()->LineText(3), "fifth");
    frame->AppendLog("INFO", "sixth");
    EXPECT_NE(log->View()->LineText(3).find("sixth"), std::string::npos);

    TestOutputPanel* output = frame->TestOutput();
    ASSERT_NE(output->Output(), nullptr);
    EXPECT_NE(output->Output()->AllText().find("output of a test"), std::string::npos);
    EXPECT_EQ(book->GetSelection(), 3);
}

// Results kept from an earlier run are announced as soon as the window starts its threads, stopped
// or not, and stay on disk while the server cannot be reached.
TEST_F(MainFrameShell, StatusBarCountsResultsWaitingToBeSent) {
    MainFrame* frame = CreateFrame(false);
    MyStatusBar* bar = frame->StatusBar();
    const struct {
        int count;
        int fields;
        const char* text;
    } rows[] = {{3, 4, "3 results waiting to be sent"}, {1, 4, "1 result waiting to be sent"}, {0, 3, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        frame->SetOutboxCount(row.count);
        ASSERT_EQ(bar->GetFieldsCount(), row.fields);
        if (row.fields == 4) {
            EXPECT_EQ(bar->GetStatusText(3).utf8_string(), row.text);
            EXPECT_GT(bar->GetStatusWidth(3), 0);
        }
        EXPECT_EQ(bar->GetStatusWidth(1), 20);
    }

    Outbox box(ConfigDir() + "/outbox");
    AgentSettings settings = frame->Config().Settings();
    std::string error;
    const std::string entry =
        box.Store(MakeResultForm(settings, 7, 100, "spec/a_spec.rb", "<testsuite/>", ""), &error);
    ASSERT_NE(entry, "") << error;
    frame->StartWorkerThreads();
    EXPECT_TRUE(testsupport::RunLoopUntil(
        [&] { return bar->GetFieldsCount() == 4 && bar->GetStatusText(3) == "1 result waiting to be sent"; }, 10000));
    EXPECT_FALSE(frame->Cycle().Started());
    frame->Destroy();
    ASSERT_TRUE(WaitUntilFrameDeleted(10000));
    EXPECT_TRUE(FileExists(entry)) << "an unsent result stays for the next start";
}

TEST_F(MainFrameShell, DashboardShowsTheConfiguredAgent) {
    MainFrame* frame = CreateFrame(false);
    DashboardPanel* dashboard = frame->Dashboard();
    ASSERT_NE(dashboard->AgentNameLabel(), nullptr);
    ASSERT_NE(dashboard->ServerLabel(), nullptr);
    EXPECT_EQ(dashboard->AgentNameLabel()->GetLabel(), "GuiTestAgent");
    EXPECT_EQ(dashboard->ServerLabel()->GetLabel(), "http://127.0.0.1:9");
}

// ---- start on launch ---------------------------------------------------------------------

struct LaunchCase {
    const char* name;
    bool startOnLaunch;
    const char* button;
    wxColour agentColour;
    const char* status;
};

class MainFrameLaunch : public MainFrameTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(MainFrameLaunch, ShowsTheAgentStartedOrStopped) {
    const LaunchCase& c = GetParam();
    MainFrame* frame = CreateFrame(c.startOnLaunch);
    DashboardPanel* dashboard = frame->Dashboard();
    ASSERT_NE(dashboard->StartStopButton(), nullptr);
    ASSERT_NE(dashboard->AgentNameLabel(), nullptr);

    EXPECT_EQ(dashboard->StartStopButton()->GetLabel().utf8_string(), c.button);
    EXPECT_EQ(Describe(dashboard->AgentNameLabel()->GetForegroundColour()), Describe(c.agentColour));
    EXPECT_EQ(frame->Cycle().Started(), c.startOnLaunch);
    EXPECT_EQ(StatusText(frame), c.status);

    ASSERT_NE(frame->Log()->View(), nullptr);
    wxString log = wxString::FromUTF8(frame->Log()->View()->AllText());
    if (c.startOnLaunch) {
        EXPECT_NE(FirstLine(log).find("STARTED"), std::string::npos) << "log page: " << log.utf8_string();
    } else {
        EXPECT_EQ(log.Find("STARTED"), wxNOT_FOUND) << "log page: " << log.utf8_string();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, MainFrameLaunch,
    ::testing::Values(LaunchCase{"startOnLaunch", true, "Stop", wxColour(0, 140, 0), "Idle"},
                      LaunchCase{"stopped", false, "Start", wxColour(255, 0, 0), "Stopped"}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

// ---- closing -----------------------------------------------------------------------------

using MainFrameClose = MainFrameTest;

TEST_F(MainFrameClose, AnsweringNoKeepsTheWindow) {
    MainFrame* frame = CreateFrame(false);
    std::string logPath = GetLogFilePath();
    long long logStart = FileSize(logPath);

    SeenBox seen;
    bool closed = true;
    wxTEST_DIALOG(closed = frame->Close(), ExpectMessageBox(wxID_NO, &seen).Describe("quit confirmation"));

    EXPECT_FALSE(closed);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.caption, "Quit Tandrel Agent");
    EXPECT_EQ(seen.message, "Are you sure want to exit?");
    EXPECT_TRUE(seen.style & wxYES_NO);
    EXPECT_TRUE(seen.style & wxNO_DEFAULT);

    testsupport::RunLoopFor(100);
    ASSERT_TRUE(m_frame) << "the window was deleted although the user answered No";
    EXPECT_FALSE(frame->IsBeingDeleted());
    EXPECT_TRUE(IsTopLevel(frame));
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(AppendedSince(logPath, logStart).find("QuitAgent ..."), std::string::npos);
}

TEST_F(MainFrameClose, AnsweringYesQuitsAndDestroysTheWindow) {
    MainFrame* frame = CreateFrame(false);
    std::string logPath = GetLogFilePath();
    long long logStart = FileSize(logPath);

    SeenBox seen;
    wxTEST_DIALOG(frame->Close(), ExpectMessageBox(wxID_YES, &seen).Describe("quit confirmation"));
    EXPECT_EQ(seen.count, 1);

    EXPECT_TRUE(WaitUntilFrameDeleted(5000)) << "the window still exists after Yes";
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_EQ(wxTheApp->GetTopWindow(), nullptr);
    EXPECT_NE(AppendedSince(logPath, logStart).find("QuitAgent ..."), std::string::npos)
        << "activity log " << logPath << " gained:\n"
        << AppendedSince(logPath, logStart);
}

// ---- an exception that escaped a handler ---------------------------------------------------

using MainFrameUnexpectedError = MainFrameTest;

// No box: a modal box here would hold the build cycle until someone clicked it. Any modal box
// fails the test (the GUI test main refuses unexpected ones).
TEST_F(MainFrameUnexpectedError, WritesACrashRecordAndShowsTheErrorOnTheLogPageWithoutABox) {
    MainFrame* frame = CreateFrame(false);
    std::string crashPath = GetCrashLogPath();
    long long crashStart = FileSize(crashPath);

    frame->Cycle().HandleUnexpectedError("boom\r\n[BUILD]: New build #666");

    std::string record = AppendedSince(crashPath, crashStart);
    EXPECT_TRUE(std::regex_search(record, std::regex(R"(\{\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\}\nboom\r\n\[BUILD\]: New build #666\n\n)")))
        << "crash log " << crashPath << " gained:\n"
        << record;
    auto* log = dynamic_cast<LogView*>(frame->Log()->FindWindow(XRCID("ID_RICHTEXT_LOG")));
    ASSERT_NE(log, nullptr);
    const std::string shown = log->AllText();
    EXPECT_NE(shown.find("Unexpected Error: boom\\r\\n[BUILD]: New build #666"), std::string::npos) << shown;
    EXPECT_EQ(StatusText(frame), "Unexpected Error, see the Log page");
    // The agent runs on.
    EXPECT_TRUE(m_frame);
    EXPECT_EQ(frame->Cycle().State(), "idle");
}

// ---- screenshot --------------------------------------------------------------------------

using MainFrameScreenshot = MainFrameTest;

TEST_F(MainFrameScreenshot, SavesAPictureOfTheWindow) {
    MainFrame* frame = CreateFrame(false);
    frame->Raise();
    frame->Refresh();
    frame->Update();
    testsupport::RunLoopFor(300);

    // The whole window, status bar included.
    wxSize size = frame->GetSize();
    ASSERT_GT(size.GetWidth(), 0);
    ASSERT_GT(size.GetHeight(), 0);
    wxBitmap picture(size);
    {
        // Read back from the screen: a window DC leaves out child windows such as the status bar.
        wxScreenDC screen;
        wxMemoryDC memory(picture);
        wxPoint origin = frame->GetScreenPosition();
        ASSERT_TRUE(memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &screen, origin.x, origin.y));
    }

    std::string folder = TANDREL_ARTIFACTS_DIR;
    ASSERT_TRUE(wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL));
    std::string path = folder + "/main-window.png";
    ASSERT_TRUE(picture.SaveFile(path, wxBITMAP_TYPE_PNG));

    wxImage saved(path, wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(saved.IsOk());
    EXPECT_EQ(saved.GetSize(), size);
    // A window that was really drawn has text, tabs and icons; an empty grab is one colour.
    std::set<unsigned long> colours;
    const unsigned char* rgb = saved.GetData();
    for (long i = 0, n = long(saved.GetWidth()) * saved.GetHeight(); i < n && colours.size() < 64; ++i)
        colours.insert((unsigned long)rgb[3 * i] << 16 | rgb[3 * i + 1] << 8 | rgb[3 * i + 2]);
    EXPECT_GE(colours.size(), 16u) << "the screenshot looks empty: " << path;
}
