// The window on a machine whose only locales are C and C.UTF-8 (no locale of the chosen language,
// as on a fresh server): every label and button still has its text, in every language. The
// layout tests elsewhere generate the languages' locales and would not see a text the toolkit
// could not convert. Screenshots of every page are kept in <build>/test-artifacts/c-utf8/.
#include <wx/aui/auibook.h>
#include <wx/button.h>

#include <string>

#include "gui/dashboard/DashboardPanel.h"
#include "gui/output/TestOutputPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

class OnlyCUtf8 : public OnlyCUtf8Test {
  protected:
    void Screenshot(const std::string& page) {
        SaveScreenshot(Frame(), "c-utf8/" + std::string(GetParam().name) + "-" + page + ".png");
    }
};

}  // namespace

TEST_P(OnlyCUtf8, EveryPageHasAllItsTexts) {
    // The fixture's frame over its own folder: the locale file above stays where it was read.
    MainFrame* frame = CreateFrame(false);
    wxAuiNotebook* book = frame->PageBook();
    ShowEveryPage(frame, [&](const std::string& page) {
        Screenshot(page);
        ExpectNoEmptyLabel(frame, page);
    });
    // After a build with every kind of row: each cell fits its column in this language too.
    book->SetSelection(0);
    frame->AddStatsRow("2026-12-16T04:08:11.123456+00:00", "tests/test_api.py", 12, 0, true, "0.42");
    frame->AddStatsRow("2026-12-16 05:10:00", "spec/features/checkout/international/with_a_long_folder/pays_spec.rb",
                       120, 7, false, "3725.5");
    frame->AddEndedStatsRow("2026-12-16 05:20:00", "spec/slow_spec.rb", 0, 0, "", _("Time limit").utf8_string());
    frame->AddEndedStatsRow("2026-12-16 05:21:00", "spec/partial_spec.rb", 4, 1, "61", _("Stopped").utf8_string());
    testsupport::RunLoopFor(100);
    ExpectCellsFitColumns(frame->Dashboard()->Stats(), "after rows were added");
    Screenshot("1-dashboard-after-a-build");
    ASSERT_NE(frame->TestOutput()->SaveButton(), nullptr);
    EXPECT_EQ(frame->TestOutput()->SaveButton()->GetLabel().utf8_string(), GetParam().saveOutputText);
}

INSTANTIATE_TEST_SUITE_P(Languages, OnlyCUtf8, ::testing::ValuesIn(kOnlyC), OnlyCLanguageName);
