// Small things a user meets around the main window: one key per menu item, the window's icon,
// the About page's paths and language note, and quitting with unapplied settings.
#include <wx/app.h>
#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <set>
#include <string>

#include "core/config/AppPaths.h"
#include <wx/animate.h>
#include <wx/dcclient.h>
#include <wx/listctrl.h>

#include "gui/AboutPanel.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/dashboard/StatsListCtrl.h"
#include "gui/output/OutputView.h"
#include "gui/output/TestOutputPanel.h"
#include "gui/widgets/TextWrap.h"
#include "gui/settings/SettingsPanel.h"
#include "gui_test_support.h"

using namespace guitest;

using WindowDetails = MainFrameTest;

// Collects the text after the tab of each menu label and relies on set::insert, whose second
// member is false when the key is already there. A label such as "Name\tCtrl+N" gives the key
// "Ctrl+N".
TEST_F(WindowDetails, EveryMenuKeyBelongsToOneItemAndF1OpensTheGuide) {
    MainFrame* frame = CreateFrame(false);
    std::set<std::string> keys;
    wxMenuBar* bar = frame->GetMenuBar();
    for (size_t m = 0; m < bar->GetMenuCount(); ++m)
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            const wxString text = item->GetItemLabel();
            // Items without a key must be skipped: AfterFirst gives an empty string for them, and
            // the second such item would be reported as a duplicate.
            if (!text.Contains("\t")) continue;
            const std::string key = text.AfterFirst('\t').utf8_string();
            EXPECT_TRUE(keys.insert(key).second) << key << " is bound twice";
        }
    wxMenuItem* guide = bar->FindItem(wxID_HELP);
    ASSERT_NE(guide, nullptr);
    EXPECT_EQ(guide->GetItemLabel().AfterFirst('\t'), "F1");
    wxMenuItem* about = bar->FindItem(wxID_ABOUT);
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(about->GetItemLabel().Contains("\t")) << about->GetItemLabel();
    EXPECT_TRUE(frame->GetIcons().GetIconCount() >= 2) << "the window has no icon of its own";
}

TEST_F(WindowDetails, AboutShowsThePathsAndChoosingALanguageOpensNoBox) {
    MainFrame* frame = CreateFrame(false);
    AboutPanel* about = frame->About();
    // The cast gives null both when no window has this ID and when the control is of another type,
    // so the one assertion below covers both.
    auto* paths = dynamic_cast<wxStaticText*>(about->FindWindow(wxXmlResource::GetXRCID("ID_STATIC_PATHS")));
    ASSERT_NE(paths, nullptr);
    EXPECT_NE(paths->GetLabel().Find(wxString::FromUTF8(ConfigDir() + "/agent-config.xml")), wxNOT_FOUND)
        << paths->GetLabel();
    wxFileName log(wxString::FromUTF8(GetLogFilePath()));
    // The path as built may contain ".." steps or be relative. Resolving it gives the form the
    // page is expected to print, which is also why "/../" must not appear there.
    log.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    EXPECT_NE(paths->GetLabel().Find(log.GetFullPath()), wxNOT_FOUND) << paths->GetLabel();
    EXPECT_EQ(paths->GetLabel().Find("/../"), wxNOT_FOUND) << paths->GetLabel();

    wxChoice* choice = about->LocaleChoice();
    ASSERT_NE(choice, nullptr);
    ASSERT_TRUE(choice->SetStringSelection(wxString::FromUTF8("日本語 — Japanese")));
    // SetStringSelection changes the selection without sending an event, so the event a user's
    // pick would cause is built by hand, with the chosen index as its int value.
    wxCommandEvent picked(wxEVT_CHOICE, choice->GetId());
    picked.SetEventObject(choice);
    picked.SetInt(choice->GetSelection());
    choice->ProcessWindowEvent(picked);  // a message box here would fail the test (no expectation)
    auto* note = dynamic_cast<wxStaticText*>(about->FindWindow(wxXmlResource::GetXRCID("ID_STATIC_LOCALE_NOTE")));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->GetLabel(), "Saved. The new language takes effect at the next start.");
    // The comparison is exact: the file holds the two letters and nothing else, not even a line
    // end.
    EXPECT_EQ(testsupport::ReadFile(ConfigDir() + "/locale.txt"), "jp");
}

// Takes one edit through both answers in a fixed order: cancelling comes first because the frame
// must survive it, and applying comes last because it destroys the frame.
TEST_F(WindowDetails, QuittingWithUnappliedSettingsAsks) {
    MainFrame* frame = CreateFrame(false);
    auto* name = dynamic_cast<wxTextCtrl*>(frame->Settings()->FindWindow(wxXmlResource::GetXRCID("ID_TEXT_AGENT_NAME")));
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(frame->Settings()->HasUnappliedChanges());
    const std::string before = testsupport::ReadFile(ConfigDir() + "/agent-config.xml");
    // SetValue sends a text event as typing does, whereas ChangeValue would not, so a panel that
    // listens for edits hears of this one.
    name->SetValue("RenamedAgent");
    EXPECT_TRUE(frame->Settings()->HasUnappliedChanges());

    // Cancel: the window stays, nothing written.
    SeenBox seen;
    wxTEST_DIALOG(frame->Close(), ExpectMessageBox(wxID_CANCEL, &seen));
    EXPECT_EQ(seen.count, 1);
    EXPECT_NE(seen.message.Find("not been applied"), wxNOT_FOUND) << seen.message;
    // wxWidgets deletes a closed top-level window later, from the event loop. Without running the
    // loop first, the check of m_frame could pass for a window already on its way out.
    testsupport::RunLoopFor(50);
    ASSERT_TRUE(m_frame);
    EXPECT_EQ(testsupport::ReadFile(ConfigDir() + "/agent-config.xml"), before);

    // Apply and quit: the edit is saved, the window goes.
    name->SetValue("RenamedAgent");
    wxTEST_DIALOG(frame->Close(), ExpectMessageBox(wxID_YES, nullptr));
    // From here on frame and name point to deleted windows, so the last check reads only the file.
    EXPECT_TRUE(WaitUntilFrameDeleted(10000));
    EXPECT_NE(testsupport::ReadFile(ConfigDir() + "/agent-config.xml").find("<name>RenamedAgent</name>"),
              std::string::npos);
}

TEST_F(WindowDetails, StopAfterThisTestIsEnabledOnlyWhileItApplies) {
    MainFrame* frame = CreateFrame(false);
    wxMenuItem* item = frame->GetMenuBar()->FindItem(MainFrame::kStopAfterTestId);
    ASSERT_NE(item, nullptr);
    wxUpdateUIEvent idle(MainFrame::kStopAfterTestId);
    frame->ProcessWindowEvent(idle);
    // GetSetEnabled is true only if a handler called Enable on the event. Without this check the
    // next one would pass with no handler at all, since a fresh event already reads as not
    // enabled.
    ASSERT_TRUE(idle.GetSetEnabled()) << "nobody decides whether the item applies";
    EXPECT_FALSE(idle.GetEnabled()) << "enabled while the agent is stopped and no test runs";
}

// Rows of the Log page break between words; a word longer than a row is cut where it must be.
TEST(TextWrap, LogRowsBreakBetweenWords) {
    struct Row {
        const char* text;
        size_t columns;
        std::vector<std::string> rows;
    };
    // In the first row, 20 columns end inside "application", so the break moves back to just after
    // the last blank, at offset 12. Blanks stay at the end of their row and may hang over the
    // limit: "aaaa " has five characters in four columns.
    const Row rows[] = {
        {"Build 21 of application shop", 20, {"Build 21 of ", "application shop"}},
        {"short", 20, {"short"}},
        {"exactly twenty chars", 20, {"exactly twenty chars"}},
        {"aaaa bbbb", 4, {"aaaa ", "bbbb"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"see /home/user/a/very/long/path/name ok", 12, {"see ", "/home/user/a", "/very/long/p", "ath/name ok"}},
        {"", 10, {""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const wxString text = wxString::FromUTF8(row.text);
        const std::vector<size_t> starts = WordWrapRowStarts(text, row.columns);
        std::vector<std::string> got;
        // Each row runs from its start to the next one, the last to the end of the text. Empty
        // text must still give one start, so that it shows as one empty row.
        for (size_t i = 0; i < starts.size(); ++i)
            got.push_back(text.Mid(starts[i], (i + 1 < starts.size() ? starts[i + 1] : text.length()) - starts[i])
                              .utf8_string());
        EXPECT_EQ(got, row.rows);
    }
}

// A hint in a script without blanks wraps between its characters, never before a closing mark;
// an English one at blanks. Widths are counted in characters here (one unit each).
TEST(TextWrap, HintsWrapInEveryScript) {
    auto chars = [](const wxString& row) { return static_cast<int>(row.length()); };
    struct Row {
        const char* text;
        int width;
        const char* wrapped;
    };
    // Here the blank at a break is replaced by the newline, unlike in the log rows. In the
    // Japanese row, ten characters from と would end at シ and leave the small ョ to open the next
    // row, so シ moves down with it and the middle row has nine.
    const Row rows[] = {
        {"The name exactly as the server gives it.", 16, "The name exactly\nas the server\ngives it."},
        {"ビルドサーバーが示すとおりのアプリケーション名。", 10, "ビルドサーバーが示す\nとおりのアプリケー\nション名。"},
        {"应用程序的名称，与构建服务器给出的完全一致。", 8, "应用程序的名称，\n与构建服务器给出\n的完全一致。"},
        {"two\nlines", 20, "two\nlines"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const wxString wrapped = WrapToWidth(wxString::FromUTF8(row.text), row.width, chars);
        EXPECT_EQ(wrapped.utf8_string(), row.wrapped);
        // The last argument, 0, turns off wxSplit's escape character, which is a backslash by
        // default.
        for (const wxString& line : wxSplit(wrapped, '\n', 0)) EXPECT_LE(chars(line), row.width) << line;
    }
}

// What the Dashboard and the Test Output page show a person reading them.
TEST_F(WindowDetails, DashboardAndTestOutputReadAsTheyShould) {
    MainFrame* frame = CreateFrame(false);
    DashboardPanel* dashboard = frame->Dashboard();
    ASSERT_NE(dashboard->Animation(), nullptr);
    EXPECT_FALSE(dashboard->Animation()->IsShown()) << "a still spinner while no test runs";
    frame->SetTest("spec/a_spec.rb");
    EXPECT_TRUE(dashboard->Animation()->IsShown());
    frame->SetTest("");
    EXPECT_FALSE(dashboard->Animation()->IsShown());

    wxWindow* list = dashboard->Stats();
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->GetToolTipText().Find("\"2 (1)\" is 2 tests, 1 of them failed"), wxNOT_FOUND)
        << list->GetToolTipText();

    // Test Output: monospace, one line naming each test before its output, a confirmation.
    TestOutputPanel* output = frame->TestOutput();
    frame->SetTest("tests/test_cart.py");
    // The second line deliberately lacks its line end, so that the next test's separator has to
    // supply one.
    frame->AppendTestOutput("a.py ..   [ 50%]\nno end of line", "");
    frame->SetTest("");
    frame->SetTest("tests/test_pay.py");
    frame->AppendTestOutput("b.py F    [100%]\n", "");
    OutputView* view = output->Output();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->GetFont().IsFixedWidth()) << view->GetFont().GetNativeFontInfoDesc();
    {
        // Equal widths for the narrowest and widest letters show that the font really drawn is
        // monospace, beyond what its own description says. The font is set explicitly so that the
        // measurement uses the view's.
        wxClientDC dc(view);
        dc.SetFont(view->GetFont());
        EXPECT_EQ(dc.GetTextExtent("iiiiii").GetWidth(), dc.GetTextExtent("MMMMMM").GetWidth());
    }
    const std::string all = view->AllText();
    // The escapes are the UTF-8 bytes of four horizontal line characters (U+2500).
    const std::string first = "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 tests/test_cart.py ";
    const std::string second = "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 tests/test_pay.py ";
    ASSERT_NE(all.find(first), std::string::npos) << all;
    // Neither "a.py" nor "b.py" occurs inside the test names in the separators, so these searches
    // land on the output lines themselves.
    EXPECT_LT(all.find(first), all.find("a.py"));
    EXPECT_NE(all.find("no end of line\n" + second), std::string::npos) << "the separator starts a line: " << all;
    EXPECT_LT(all.find(second), all.find("b.py"));

    const std::string saved = ConfigDir() + "/saved-output.txt";
    ASSERT_TRUE(output->SaveOutputAndConfirm(saved));
    // The saved file must match the view byte for byte, separators and added line end included.
    EXPECT_EQ(testsupport::ReadFile(saved), all);
    ASSERT_NE(output->SavedNote(), nullptr);
    EXPECT_NE(output->SavedNote()->GetLabel().Find("saved-output.txt"), wxNOT_FOUND) << output->SavedNote()->GetLabel();
    EXPECT_TRUE(output->SavedNote()->IsShown());
}
