/*
 * Opens the main window on a temporary configuration folder for the GUI tests, and supplies
 * helpers that drive it, photograph it and check its texts. CreateFrame prepares the folder and
 * hands over to OpenFrame; TearDown removes the window before the folder. ShowEveryPage walks the
 * pages and calls back on each, which gives the label and width checks a window in a known state.
 * The event loop is run between steps, because showing, laying out and deleting windows finish
 * only while events are handled.
 */
#include "gui_test_support.h"

#include <sys/stat.h>
#include <wx/listctrl.h>
#include <wx/app.h>
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <clocale>
#include <fstream>
#include <set>
#include <vector>

#include "core/config/Translations.h"
#include "gui/dashboard/StatsListCtrl.h"

namespace guitest {

// A complete configuration with empty framework commands. The server address is on loopback, so an
// agent started by a test does not call another machine.
std::string ConfigXml(bool startOnLaunch) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<config>\n"
               "    <master>\n"
               "        <url>http://127.0.0.1:9</url>\n"
               "    </master>\n"
               "    <agent start_on_launch=\"") +
           (startOnLaunch ? "true" : "false") +
           "\">\n"
           "        <name>GuiTestAgent</name>\n"
           "        <idle_check_interval>15</idle_check_interval>\n"
           "        <build_check_interval>5</build_check_interval>\n"
           "        <browser headless=\"false\">chrome</browser>\n"
           "        <test_results_dir archive=\"true\"></test_results_dir>\n"
           "        <execution_path></execution_path>\n"
           "        <temp_directory>/tmp</temp_directory>\n"
           "    </agent>\n"
           "    <frameworks>\n"
           "        <rspec_command></rspec_command>\n"
           "        <cucumber_command></cucumber_command>\n"
           "        <mocha_js_command></mocha_js_command>\n"
           "        <pytest_command></pytest_command>\n"
           "    </frameworks>\n"
           "    <build>\n"
           "    </build>\n"
           "    <environment_variables>\n"
           "    </environment_variables>\n"
           "</config>\n";
}

// The variable and the file must both be in place before the window is constructed in OpenFrame.
MainFrame* MainFrameTest::CreateFrame(bool startOnLaunch) {
    m_configDir = std::make_unique<testsupport::TempDir>();
    m_configEnv =
        std::make_unique<testsupport::ScopedEnv>("TANDREL_AGENT_CONFIG_DIR", m_configDir->path().c_str());
    testsupport::WriteFile(*m_configDir / "agent-config.xml", ConfigXml(startOnLaunch));
    return OpenFrame();
}

// Uses the configuration folder the environment names at that moment, so a fixture that prepared
// its own can call it directly.
MainFrame* MainFrameTest::OpenFrame() {
    auto* frame = new MainFrame("Tandrel Agent");
    m_frame = frame;
    frame->Show();
    wxTheApp->SetTopWindow(frame);
    // Let GTK map and lay the window out before the test looks at it.
    testsupport::RunLoopUntil([frame] { return frame->IsShownOnScreen(); }, 3000);
    testsupport::RunLoopFor(50);
    return frame;
}

bool MainFrameTest::WaitUntilFrameDeleted(int timeoutMs) {
    // Relies on m_frame turning empty by itself when the window is deleted. Returns false if that
    // has not happened within the time limit.
    return testsupport::RunLoopUntil([this] { return !m_frame; }, timeoutMs);
}

// Destroy() on a top-level window only schedules the deletion, so the loop must run until it is
// done. The variable and the folder stay until then, and the variable is reset before the folder
// it points to goes.
void MainFrameTest::TearDown() {
    if (m_frame) {
        m_frame->Destroy();
        EXPECT_TRUE(WaitUntilFrameDeleted(5000)) << "the main window was not deleted after Destroy()";
    }
    m_configEnv.reset();
    m_configDir.reset();
}

// Stands in for the user: notes what the box said, if the test asked for that, and returns the
// prepared answer.
int ExpectMessageBox::OnInvoked(wxMessageDialog* box) const {
    if (m_seen) {
        ++m_seen->count;
        m_seen->caption = box->GetTitle();
        m_seen->message = box->GetMessage();
        m_seen->style = box->GetMessageDialogStyle();
    }
    return m_answer;
}

// A missing file counts as 0 bytes, so an offset taken before a log exists makes AppendedSince
// return the whole log later.
long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Returns the bytes written after offset: with offset 100 and a file of 130 bytes, the last 30. A
// file that is missing, unchanged or shorter than offset gives an empty string.
std::string AppendedSince(const std::string& path, long long offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    long long size = in.tellg();
    if (size <= offset) return {};
    in.seekg(offset);
    std::string text(static_cast<size_t>(size - offset), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

std::string StatusText(MainFrame* frame, int field) {
    wxStatusBar* bar = frame ? frame->GetStatusBar() : nullptr;
    // A text instead of a crash lets the caller's comparison fail with a readable message.
    return bar ? bar->GetStatusText(field).utf8_string() : std::string("(no status bar)");
}

std::string Describe(const wxColour& colour) {
    if (!colour.IsOk()) return "(none)";
    return "(" + std::to_string(colour.Red()) + "," + std::to_string(colour.Green()) + "," +
           std::to_string(colour.Blue()) + ")";
}

wxColour DefaultTextColour() {
    return wxSystemSettings::GetAppearance().IsDark() ? wxColour(255, 255, 255) : wxColour(0, 0, 0);
}

// Sends the event straight to the button's handlers, without mouse input, and they have run when
// this returns. The assertion leaves only this function, so after a null button the calling test
// goes on.
void Click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

// ---- the window in each language on a machine whose only locales are C and C.UTF-8 ----

const OnlyCLanguage kOnlyC[4] = {
    {"en", "en", "Save output…"},
    {"zh_CN", "zh_CN", "保存输出…"},
    {"zh_TW", "zh_TW", "儲存輸出…"},
    {"ja", "jp", "出力を保存…"},
};

// GoogleTest accepts only letters, digits and underscores in these names.
std::string OnlyCLanguageName(const ::testing::TestParamInfo<OnlyCLanguage>& info) { return info.param.name; }

void OnlyCUtf8Test::SetUp() {
    // Kept as a copy, because the next setlocale call may overwrite the string the library
    // returned.
    m_oldLocale = std::setlocale(LC_ALL, nullptr);
    // What a process starts with when the language's locale does not exist.
    std::setlocale(LC_ALL, "C");
    // glibc looks for locales under LOCPATH, so it is set before LoadUiTranslations, as are the
    // configuration folder and the language code in locale.txt.
    m_locpath = std::make_unique<testsupport::ScopedEnv>("LOCPATH", m_noLocales.path().c_str());
    m_configDir = std::make_unique<testsupport::ScopedEnv>("TANDREL_AGENT_CONFIG_DIR", m_config.path().c_str());
    testsupport::WriteFile(m_config / "locale.txt", GetParam().code);
    m_locale = LoadUiTranslations();
}

// Undoes SetUp in reverse: the window goes first, while its translations still exist, and the
// process locale comes back last, after LOCPATH is restored.
void OnlyCUtf8Test::TearDown() {
    MainFrameTest::TearDown();
    m_locale.reset();
    m_configDir.reset();
    m_locpath.reset();
    std::setlocale(LC_ALL, m_oldLocale.c_str());
}

// Calls look once per page, and for the Settings page once per tab, with a name such as
// "1-dashboard" or "2-settings-1". The page or tab is selected, and the loop has run, before each
// call.
void ShowEveryPage(MainFrame* frame, const std::function<void(const std::string& page)>& look) {
    // Pages are made when first opened; the checks walk the whole window, so make them all first.
    frame->Settings();
    frame->TestOutput();
    frame->Log();
    frame->About();
    wxAuiNotebook* book = frame->PageBook();
    const char* pages[] = {"1-dashboard", "2-settings", "3-test-output", "4-log", "5-about"};
    // The limit of 5 is the length of pages, so a further notebook page would not be visited or
    // read past the array.
    for (size_t page = 0; page < book->GetPageCount() && page < 5; ++page) {
        book->SetSelection(page);
        testsupport::RunLoopFor(50);
        if (page != 1) {
            look(pages[page]);
            continue;
        }
        // Each tab of the Settings page on its own.
        std::vector<wxWindow*> all;
        // A std::function rather than auto, because the lambda has to call itself by name.
        std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
            for (wxWindow* c : w->GetChildren()) {
                all.push_back(c);
                collect(c);
            }
        };
        collect(book->GetPage(page));
        for (wxWindow* w : all)
            if (auto* tabs = dynamic_cast<wxNotebook*>(w))
                for (size_t tab = 0; tab < tabs->GetPageCount(); ++tab) {
                    tabs->SetSelection(tab);
                    testsupport::RunLoopFor(50);
                    look(std::string(pages[page]) + "-" + std::to_string(tab + 1));
                }
    }
}

// Copies the window's pixels into a bitmap and saves it as PNG under the artifacts folder.
// Raising, repainting and running the loop come first, so that the copy shows the current content.
void SaveScreenshot(wxTopLevelWindow* frame, const std::string& relativePath) {
    frame->Raise();
    frame->Refresh();
    frame->Update();
    testsupport::RunLoopFor(150);
    const wxSize size = frame->GetSize();
    wxBitmap picture(size);
    {
        // The inner block ends the drawing contexts before SaveFile, since a bitmap should not be
        // saved while still selected into a memory DC.
        wxWindowDC window(frame);
        wxMemoryDC memory(picture);
        memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &window, 0, 0);
        // GTK draws the status bar in a window of its own, which the frame's drawing leaves out.
        auto* withBar = dynamic_cast<wxFrame*>(frame);
        if (wxStatusBar* status = withBar ? withBar->GetStatusBar() : nullptr) {
            // ScreenToClient counts from the client area, but the picture starts at the window
            // DC's origin, so the client origin is added: a bar at client (0, 500) with the origin
            // at (0, 30) lands at (0, 530).
            const wxPoint at = frame->ScreenToClient(status->GetScreenPosition()) +
                               (frame->GetClientAreaOrigin() - wxPoint(0, 0));
            wxWindowDC bar(status);
            const wxSize barSize = status->GetSize();
            memory.Blit(at.x, at.y, barSize.GetWidth(), barSize.GetHeight(), &bar, 0, 0);
        }
    }
    const wxFileName path(wxString::FromUTF8(std::string(TANDREL_ARTIFACTS_DIR) + "/" + relativePath));
    // Creates missing parent folders too, so relativePath may name subfolders.
    wxFileName::Mkdir(path.GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    EXPECT_TRUE(picture.SaveFile(path.GetFullPath(), wxBITMAP_TYPE_PNG)) << relativePath;
}

namespace {

// Controls whose text is data filled in later (empty until then), not a label of the window:
// the running build and test, the Test Output page's note after a save, and the tool versions
// Detect finds. The command table's check
// boxes stand under column headers and have no text of their own.
bool IsDataOrTableCell(const std::string& name) {
    static const std::set<std::string> data = {"ID_STATIC_BUILD", "ID_STATIC_TEST", "ID_STATIC_OUTPUT_SAVED"};
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        // The size test comes first, as the subtraction would wrap around for a name shorter than
        // the tail.
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    return data.count(name) || endsWith("_VERSION") || name.rfind("ID_CHECKBOX_ENABLED_", 0) == 0 ||
           name.rfind("ID_CHECKBOX_RUN_IN_BACKGROUND_", 0) == 0 || name.rfind("ID_CHECKBOX_RUN_BEFORE_TEST_", 0) == 0;
}

// Walks the whole tree below window, hidden controls included, so labels on pages that are not
// open are checked as well.
void CollectLabelled(wxWindow* window, std::vector<wxWindow*>& into) {
    for (wxWindow* child : window->GetChildren()) {
        if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child) ||
            dynamic_cast<wxRadioButton*>(child) || dynamic_cast<wxStaticText*>(child))
            into.push_back(child);
        CollectLabelled(child, into);
    }
}

}  // namespace

void ExpectNoEmptyLabel(MainFrame* frame, const std::string& where) {
    std::vector<wxWindow*> controls;
    CollectLabelled(frame, controls);
    // Guards against an empty pass: if the walk found hardly any controls, the loop below would
    // have nothing to fail on.
    EXPECT_GT(controls.size(), 20u) << where;
    for (wxWindow* control : controls) {
        const std::string name = control->GetName().utf8_string();
        if (IsDataOrTableCell(name)) continue;
        EXPECT_FALSE(control->GetLabel().IsEmpty())
            << where << ": " << control->GetClassInfo()->GetClassName() << " " << name << " has no text";
    }
}

// Each cell's text plus 8 pixels must fit, so a text 92 pixels wide needs a column of at least
// 100.
void ExpectCellsFitColumns(StatsListCtrl* stats, const std::string& where) {
    ASSERT_NE(stats, nullptr) << where;
    for (long row = 0; row < stats->GetItemCount(); ++row)
        for (int column = 0; column < stats->GetColumnCount(); ++column)
            EXPECT_LE(stats->GetTextExtent(stats->GetItemText(row, column)).GetWidth() + 8, stats->GetColumnWidth(column))
                << where << ": row " << row << " column " << column << ": "
                << stats->GetItemText(row, column).utf8_string();
}

namespace {

void CollectLists(wxWindow* window, std::vector<wxListCtrl*>& into) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* list = dynamic_cast<wxListCtrl*>(child)) into.push_back(list);
        CollectLists(child, into);
    }
}

}  // namespace

void ExpectHeadersFit(MainFrame* frame, const std::string& where) {
    std::vector<wxListCtrl*> lists;
    CollectLists(frame, lists);
    for (wxListCtrl* list : lists) {
        // Lists on unopened pages are skipped, so the check covers a list only when its page is
        // selected, as ShowEveryPage does.
        if (!list->IsShownOnScreen() || !list->InReportView()) continue;
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            wxListItem header;
            // GetColumn fills in only the fields the mask asks for; without it the text would stay
            // empty and the check would prove nothing.
            header.SetMask(wxLIST_MASK_TEXT);
            list->GetColumn(column, header);
            const wxString text = header.GetText();
            // A header 60 pixels wide needs a column of at least 72.
            EXPECT_LE(list->GetTextExtent(text).GetWidth() + 12, list->GetColumnWidth(column))
                << where << ": " << list->GetName().utf8_string() << " column " << column << " header \""
                << text.utf8_string() << "\" is cut";
        }
    }
}

}  // namespace guitest
