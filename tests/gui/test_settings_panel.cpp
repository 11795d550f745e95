// The Settings page's tabs: a tab shown for the first time must give its labels the room their
// text needs in the font they are drawn with.
#include <wx/aui/auibook.h>
#include <wx/checkbox.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include <functional>

#include "gui/settings/SettingsPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

// Every visible label-like control below the window, with its text.
void CollectLabels(wxWindow* window, std::vector<wxWindow*>& labels) {
    for (wxWindow* child : window->GetChildren()) {
        if (!child->IsShown()) continue;
        bool labelLike = dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxCheckBox*>(child) ||
                         dynamic_cast<wxRadioButton*>(child);
        if (labelLike && !child->GetLabel().empty()) labels.push_back(child);
        CollectLabels(child, labels);
    }
}

}  // namespace

using SettingsTabs = MainFrameTest;

TEST_F(SettingsTabs, LabelsOnEachTabAreWideEnoughForTheirText) {
    MainFrame* frame = CreateFrame(false);
    auto* notebook = dynamic_cast<wxNotebook*>(
        frame->Settings()->FindWindow(wxXmlResource::GetXRCID("ID_NOTEBOOK_SETTINGS")));
    ASSERT_NE(notebook, nullptr);
    ASSERT_GE(notebook->GetPageCount(), 4u);

    frame->PageBook()->SetSelection(1);
    testsupport::RunLoopFor(50);
    // The tab shown with the page first, then each other tab for the first time, then again.
    const size_t order[] = {0, 1, 2, 3, 0, 3, 1};
    for (size_t tab : order) {
        SCOPED_TRACE("settings tab " + std::to_string(tab) + " \"" +
                     notebook->GetPageText(tab).utf8_string() + "\"");
        notebook->SetSelection(tab);
        testsupport::RunLoopFor(100);
        ASSERT_EQ(notebook->GetSelection(), static_cast<int>(tab));

        std::vector<wxWindow*> labels;
        CollectLabels(notebook->GetPage(tab), labels);
        ASSERT_FALSE(labels.empty());
        int clipped = 0;
        for (wxWindow* label : labels) {
            // The text alone, in the control's own font; check boxes and radio buttons add an indicator.
            int needed = label->GetTextExtent(wxStripMenuCodes(label->GetLabel())).GetWidth();
            if (label->GetSize().GetWidth() < needed) {
                ++clipped;
                ADD_FAILURE() << "\"" << label->GetLabel().utf8_string() << "\" is "
                              << label->GetSize().GetWidth() << " px wide, its text needs " << needed
                              << " px";
            }
        }
        EXPECT_EQ(clipped, 0);
    }
}
