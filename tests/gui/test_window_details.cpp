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
#include "gui/AboutPanel.h"
#include "gui/SettingsPanel.h"
#include "gui_test_support.h"

using namespace guitest;

using WindowDetails = MainFrameTest;

TEST_F(WindowDetails, EveryMenuKeyBelongsToOneItemAndF1OpensTheGuide) {
    MainFrame* frame = CreateFrame(false);
    std::set<std::string> keys;
    wxMenuBar* bar = frame->GetMenuBar();
    for (size_t m = 0; m < bar->GetMenuCount(); ++m)
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            const wxString text = item->GetItemLabel();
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
    auto* paths = dynamic_cast<wxStaticText*>(about->FindWindow(wxXmlResource::GetXRCID("ID_STATIC_PATHS")));
    ASSERT_NE(paths, nullptr);
    EXPECT_NE(paths->GetLabel().Find(wxString::FromUTF8(ConfigDir() + "/agent-config.xml")), wxNOT_FOUND)
        << paths->GetLabel();
    wxFileName log(wxString::FromUTF8(GetLogFilePath()));
    log.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    EXPECT_NE(paths->GetLabel().Find(log.GetFullPath()), wxNOT_FOUND) << paths->GetLabel();
    EXPECT_EQ(paths->GetLabel().Find("/../"), wxNOT_FOUND) << paths->GetLabel();

    wxChoice* choice = about->LocaleChoice();
    ASSERT_NE(choice, nullptr);
    ASSERT_TRUE(choice->SetStringSelection(wxString::FromUTF8("日本語 — Japanese")));
    wxCommandEvent picked(wxEVT_CHOICE, choice->GetId());
    picked.SetEventObject(choice);
    picked.SetInt(choice->GetSelection());
    choice->ProcessWindowEvent(picked);  // a message box here would fail the test (no expectation)
    auto* note = dynamic_cast<wxStaticText*>(about->FindWindow(wxXmlResource::GetXRCID("ID_STATIC_LOCALE_NOTE")));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->GetLabel(), "Saved. The new language takes effect at the next start.");
    EXPECT_EQ(testsupport::ReadFile(ConfigDir() + "/locale.txt"), "jp");
}

TEST_F(WindowDetails, QuittingWithUnappliedSettingsAsks) {
    MainFrame* frame = CreateFrame(false);
    auto* name = dynamic_cast<wxTextCtrl*>(frame->Settings()->FindWindow(wxXmlResource::GetXRCID("ID_TEXT_AGENT_NAME")));
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(frame->Settings()->HasUnappliedChanges());
    const std::string before = testsupport::ReadFile(ConfigDir() + "/agent-config.xml");
    name->SetValue("RenamedAgent");
    EXPECT_TRUE(frame->Settings()->HasUnappliedChanges());

    // Cancel: the window stays, nothing written.
    SeenBox seen;
    wxTEST_DIALOG(frame->Close(), ExpectMessageBox(wxID_CANCEL, &seen));
    EXPECT_EQ(seen.count, 1);
    EXPECT_NE(seen.message.Find("not been applied"), wxNOT_FOUND) << seen.message;
    testsupport::RunLoopFor(50);
    ASSERT_TRUE(m_frame);
    EXPECT_EQ(testsupport::ReadFile(ConfigDir() + "/agent-config.xml"), before);

    // Apply and quit: the edit is saved, the window goes.
    name->SetValue("RenamedAgent");
    wxTEST_DIALOG(frame->Close(), ExpectMessageBox(wxID_YES, nullptr));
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
    ASSERT_TRUE(idle.GetSetEnabled()) << "nobody decides whether the item applies";
    EXPECT_FALSE(idle.GetEnabled()) << "enabled while the agent is stopped and no test runs";
}
