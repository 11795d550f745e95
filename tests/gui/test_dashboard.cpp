// The Dashboard page driven the way the user and the build cycle drive it: the Start/Stop
// button, the server label's colours, the statistics list, the running animation and the
// build label.
#include <ctime>
#include <wx/animate.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include "core/cycle/BuildCycle.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/dashboard/StatsListCtrl.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

// Green marks a started agent, a build number and a good server answer. The brighter red is for a
// stopped agent and failed rows, the dark red for the server label.
const wxColour kGreen(0, 140, 0);
const wxColour kRed(255, 0, 0);
const wxColour kDarkRed(140, 0, 0);

// The background expected on rows with an even index. It depends on whether the system appearance
// is dark, so a fixed colour would fail on some desktops.
wxColour RowShade() {
    return wxSystemSettings::GetAppearance().IsDark() ? wxColour(31, 31, 31) : wxColour(241, 241, 241);
}

class Dashboard : public MainFrameTest {
  protected:
    // Builds the window with the agent stopped and checks every widget the tests reach for. A
    // fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use these
    // pointers without checking them again.
    void SetUp() override {
        MainFrame* frame = CreateFrame(false);
        m_dashboard = frame->Dashboard();
        ASSERT_NE(m_dashboard, nullptr);
        ASSERT_NE(m_dashboard->StartStopButton(), nullptr);
        ASSERT_NE(m_dashboard->AgentNameLabel(), nullptr);
        ASSERT_NE(m_dashboard->ServerLabel(), nullptr);
        ASSERT_NE(m_dashboard->BuildLabel(), nullptr);
        ASSERT_NE(m_dashboard->TestLabel(), nullptr);
        ASSERT_NE(m_dashboard->Animation(), nullptr);
        ASSERT_NE(m_dashboard->Stats(), nullptr);
    }

    std::string ServerColour() const { return Describe(m_dashboard->ServerLabel()->GetForegroundColour()); }

    // Points into the frame, which owns the panel, so it is valid only while the frame lives.
    DashboardPanel* m_dashboard = nullptr;
};

}  // namespace

// ---- Start / Stop ------------------------------------------------------------------------

TEST_F(Dashboard, StartStopButtonTogglesTheAgent) {
    struct Step {
        const char* label;
        wxColour agentColour;
        bool started;
        const char* status;
    };
    // Each row is the state after one more click, beginning from a stopped agent.
    const Step steps[] = {{"Stop", kGreen, true, "Idle"},
                          {"Start", kRed, false, "Stopped"},
                          {"Stop", kGreen, true, "Idle"},
                          {"Start", kRed, false, "Stopped"}};
    ASSERT_EQ(m_dashboard->StartStopButton()->GetLabel(), "Start");
    ASSERT_FALSE(Frame()->Cycle().Started());

    int click = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("after click " + std::to_string(++click));
        // Emptied before each click so that a status left from an earlier step cannot satisfy the
        // check. Click runs the handlers synchronously, so the results can be read straight away
        // without running the event loop.
        Frame()->SetStatusText(std::string());
        Click(m_dashboard->StartStopButton());
        EXPECT_EQ(m_dashboard->StartStopButton()->GetLabel().utf8_string(), step.label);
        EXPECT_EQ(Describe(m_dashboard->AgentNameLabel()->GetForegroundColour()), Describe(step.agentColour));
        EXPECT_EQ(Frame()->Cycle().Started(), step.started);
        EXPECT_EQ(StatusText(Frame()), step.status);
    }
}

// ---- the server label --------------------------------------------------------------------

TEST_F(Dashboard, ServerLabelColourSetDirectly) {
    // Dark red comes twice on purpose: first after green, then after the default colour, which
    // shows that going back to the default does not stop a later colour from taking effect.
    const struct {
        ServerLabelColour colour;
        wxColour want;
    } rows[] = {{ServerLabelColour::Green, kGreen},
                {ServerLabelColour::DarkRed, kDarkRed},
                {ServerLabelColour::Default, DefaultTextColour()},
                {ServerLabelColour::DarkRed, kDarkRed}};
    for (const auto& row : rows) {
        SCOPED_TRACE(Describe(row.want));
        Frame()->SetServerLabelColour(row.colour);
        EXPECT_EQ(ServerColour(), Describe(row.want));
    }
}

// The colour comes with the server's answer (decided where the answer is read, never by matching
// the status text); a status text on its own leaves the colour as it is.
TEST_F(Dashboard, ServerLabelColourFollowsTheServersAnswers) {
    // In the rows that carry a colour, `before` differs from `want`, so a label that never changed
    // would fail. The last row posts a text alone: its `given` is not used, and the dark red from
    // `before` has to survive even though the text reads like a new build. The idle row also shows
    // that the posted "idle" is displayed as "Idle".
    const struct {
        const char* name;
        ServerLabelColour before;
        const char* message;
        bool withColour;
        ServerLabelColour given;
        wxColour want;
        const char* status;
    } rows[] = {
        {"connection failure", ServerLabelColour::Green, "Couldn't connect to server, check again in 11 seconds", true,
         ServerLabelColour::DarkRed, kDarkRed, "Couldn't connect to server, check again in 11 seconds"},
        {"idle", ServerLabelColour::DarkRed, "idle", true, ServerLabelColour::Default, DefaultTextColour(), "Idle"},
        {"not allowed", ServerLabelColour::DarkRed, "Not Allowed", true, ServerLabelColour::Green, kGreen,
         "Not Allowed"},
        {"new build", ServerLabelColour::Default, "New Build: 42", true, ServerLabelColour::Green, kGreen,
         "New Build: 42"},
        {"a status text keeps the colour", ServerLabelColour::DarkRed, "New Build: 43", false,
         ServerLabelColour::Default, kDarkRed, "New Build: 43"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Frame()->SetServerLabelColour(row.before);
        // A placeholder that equals no row's expected status, so the wait below ends only when the
        // posted message has really arrived.
        Frame()->SetStatusText("(waiting)");
        if (row.withColour)
            Frame()->Cycle().PostServerStatus(row.message, row.given);
        else
            Frame()->Cycle().PostStatusMessage(row.message);
        // The status text changes in the same handler, just before the colour.
        EXPECT_TRUE(testsupport::RunLoopUntil([&] { return StatusText(Frame()) == row.status; }, 3000))
            << "status text: " << StatusText(Frame());
        // The wait above can end as soon as the text matches. This short extra run lets a colour
        // change still under way finish, and in the row without a colour it gives an unwanted
        // change time to show up.
        testsupport::RunLoopFor(20);
        EXPECT_EQ(ServerColour(), Describe(row.want));
    }
}

// ---- the statistics list -----------------------------------------------------------------

TEST_F(Dashboard, StatsRowTexts) {
    // The count column adds the failures in brackets only when some but not all tests failed: 3 of
    // 10 gives "10 (3)", while 10 of 10 gives plain "10". Durations under a minute get two
    // decimals, so 3.14159 becomes "3.14 s"; 125.345678 is two minutes and five seconds, written
    // "2 min 05 s". Text that is not a number is shown as it came, and an empty duration stays
    // empty.
    const struct {
        const char* name;
        const char* when;
        int tests;
        int failed;
        bool passed;
        const char* duration;
        const char* wantWhen;
        const char* wantCount;
        const char* wantResult;
        const char* wantDuration;
    } rows[] = {
        {"timestamp with offset: local time", "2024-03-01T10:20:30+10:00", 10, 0, true, "3.14159",
         " 2024-03-01 09:20:30", "10", "OK", "3.14 s"},
        {"pytest's stamp with fractions", "2026-12-16T04:08:11.123456+00:00", 10, 0, true, "7",
         " 2026-12-16 13:08:11", "10", "OK", "7.00 s"},
        {"timestamp without offset: local already", "2024-03-01T10:20:30", 10, 0, true, "7",
         " 2024-03-01 10:20:30", "10", "OK", "7.00 s"},
        {"some failed", "2024-03-01T10:20:30", 10, 3, false, "0.5", " 2024-03-01 10:20:30", "10 (3)", "Failed",
         "0.50 s"},
        {"all failed, minutes", "2024-03-01T10:20:30", 10, 10, false, "125.345678", " 2024-03-01 10:20:30", "10",
         "Failed", "2 min 05 s"},
        {"duration not a number", "x", 1, 0, true, "n/a", " x", "1", "OK", "n/a"},
        {"empty duration", "", 0, 0, true, "", " ", "0", "OK", ""},
    };
    // POSIX writes the zone's sign the other way round, so JST-9 is nine hours ahead of UTC.
    // 10:20:30+10:00 is 00:20:30 UTC and therefore 09:20:30 here, and 04:08:11 UTC becomes
    // 13:08:11. A fixed zone keeps the expected texts independent of the machine.
    testsupport::ScopedEnv zone("TZ", "JST-9");
    // Makes the C library read the changed TZ now; localtime_r, for one, is not required to look
    // at it again.
    tzset();
    StatsListCtrl* list = m_dashboard->Stats();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing first keeps the row under test at index 0. The column count is checked each
        // time because clearing must not take the columns away.
        Frame()->ClearStats();
        Frame()->AddStatsRow(row.when, "spec/a_spec.rb", row.tests, row.failed, row.passed, row.duration);
        ASSERT_EQ(list->GetItemCount(), 1);
        ASSERT_EQ(list->GetColumnCount(), 5);
        // The first two columns begin with a space, which is part of the cell's text. An empty
        // time therefore gives " " and not an empty cell.
        EXPECT_EQ(list->GetItemText(0, 0).utf8_string(), row.wantWhen);
        EXPECT_EQ(list->GetItemText(0, 1).utf8_string(), " spec/a_spec.rb");
        EXPECT_EQ(list->GetItemText(0, 2).utf8_string(), row.wantCount);
        EXPECT_EQ(list->GetItemText(0, 3).utf8_string(), row.wantResult);
        EXPECT_EQ(list->GetItemText(0, 4).utf8_string(), row.wantDuration);
        // A passed row is only required not to be red, because its normal text colour belongs to
        // the desktop theme.
        if (row.passed) {
            EXPECT_NE(Describe(list->GetItemTextColour(0)), Describe(kRed));
        } else {
            EXPECT_EQ(Describe(list->GetItemTextColour(0)), Describe(kRed));
        }
    }
}

TEST_F(Dashboard, StatsRowsAreShadedAlternatelyAndClearedWithTheirColumns) {
    StatsListCtrl* list = m_dashboard->Stats();
    Frame()->ClearStats();
    for (int i = 0; i < 4; ++i)
        Frame()->AddStatsRow("2024-03-01T10:20:30+10:00", "spec/s" + std::to_string(i) + "_spec.rb", 1, 0,
                             true, "1");
    ASSERT_EQ(list->GetItemCount(), 4);
    // Rows keep the order in which they were added, with the newest last. Indexes 0 and 2 carry
    // the shade, 1 and 3 do not.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(list->GetItemText(i, 1).utf8_string(), " spec/s" + std::to_string(i) + "_spec.rb");
        if (i % 2 == 0) {
            EXPECT_EQ(Describe(list->GetItemBackgroundColour(i)), Describe(RowShade()));
        } else {
            EXPECT_NE(Describe(list->GetItemBackgroundColour(i)), Describe(RowShade()));
        }
    }

    Frame()->ClearStats();
    EXPECT_EQ(list->GetItemCount(), 0);
    // The last header ends in a space, which is part of the expected text.
    const char* headers[] = {"When", "Test File", "Test Count", "Result", "Duration "};
    ASSERT_EQ(list->GetColumnCount(), 5);
    for (int c = 0; c < 5; ++c) {
        wxListItem column;
        // GetColumn fills in only the fields named in the mask; without the text flag the header
        // would come back empty.
        column.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(list->GetColumn(c, column));
        EXPECT_EQ(column.GetText().utf8_string(), headers[c]);
    }
}

// The odd row comes first and an ordinary one after it, to show that a duration which cannot be
// read does not upset what follows: the second row still gets its formatted "1.50 s", its result
// and the unshaded background of an odd index.
TEST_F(Dashboard, NonNumericDurationLeavesTheListUsable) {
    StatsListCtrl* list = m_dashboard->Stats();
    Frame()->ClearStats();
    Frame()->AddStatsRow("2024-03-01T10:20:30+10:00", "a_spec.rb", 2, 1, false, "n/a");
    Frame()->AddStatsRow("2024-03-01T10:20:31+10:00", "b_spec.rb", 2, 0, true, "1.5");
    testsupport::RunLoopFor(50);
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItemText(0, 4).utf8_string(), "n/a");
    EXPECT_EQ(list->GetItemText(1, 4).utf8_string(), "1.50 s");
    EXPECT_EQ(list->GetItemText(1, 3).utf8_string(), "OK");
    EXPECT_NE(Describe(list->GetItemBackgroundColour(1)), Describe(RowShade()));
}

TEST_F(Dashboard, NewestStatsRowIsScrolledIntoView) {
    StatsListCtrl* list = m_dashboard->Stats();
    Frame()->ClearStats();
    const int rows = 60;
    for (int i = 0; i < rows; ++i)
        Frame()->AddStatsRow("2024-03-01T10:20:30", "spec/many_spec.rb", 1, 0, true, "1");
    // Lets layout and scrolling settle before the page size and the top row are read.
    testsupport::RunLoopFor(100);
    ASSERT_EQ(list->GetItemCount(), rows);
    int perPage = list->GetCountPerPage();
    ASSERT_GT(perPage, 0);
    // If all 60 rows fitted on one page the list would have no reason to scroll, and the checks on
    // the top row would mean nothing.
    ASSERT_LT(perPage, rows) << "the list is too tall for this check";
    long top = list->GetTopItem();
    EXPECT_GT(top, 0);
    EXPECT_LE(top, rows - 1);
    // Allows one row of slack, because the count per page and the top row may not agree to the
    // exact row. With 20 per page, a top item of 40 shows rows 40 to 59; 39 still passes, since 39
    // + 20 = 59, but 38 fails.
    EXPECT_GE(top + perPage, rows - 1) << "top item " << top << ", " << perPage << " per page";
}

// ---- the current test and build ---------------------------------------------------------

TEST_F(Dashboard, SetTestShowsTheAnimationOnlyForASpecFile) {
    // The animation starts from four characters: "abc" leaves it hidden and "abcd" shows it.
    // Characters count, not bytes, so the two Chinese characters stay below the limit although
    // they take six bytes in UTF-8; with ".rb" added they make five and pass it. Rows that run and
    // rows that do not alternate, so both showing and hiding are exercised.
    const struct {
        const char* text;
        bool running;
    } rows[] = {
        {"a_spec.rb", true},
        {"", false},
        {"abcd", true},
        {"abc", false},
        {"spec/b_spec.rb", true},
        {"\xe6\xb5\x8b\xe8\xaf\x95", false},  // two characters, six bytes
        {"\xe6\xb5\x8b\xe8\xaf\x95.rb", true},
    };
    wxAnimationCtrl* animation = m_dashboard->Animation();
    // Checked before the loop because an animation that did not load cannot play, and every
    // running row would then fail without naming the cause.
    ASSERT_TRUE(animation->GetAnimation().IsOk()) << "loading-24.gif was not loaded";
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("SetTest(\"") + row.text + "\")");
        Frame()->SetTest(row.text);
        // The label shows the text whatever its length; only the animation depends on the limit.
        EXPECT_EQ(m_dashboard->TestLabel()->GetLabel(), wxString::FromUTF8(row.text));
        EXPECT_EQ(animation->IsShown(), row.running);
        EXPECT_EQ(animation->IsPlaying(), row.running);
    }
}

TEST_F(Dashboard, SetBuildShowsPositiveIdsInGreen) {
    // Zero and negative ids both stand for no build and must empty the label. Each follows a
    // positive id, so a number left over from the row before would be noticed.
    const struct {
        int id;
        const char* want;
    } rows[] = {{7, "7"}, {0, ""}, {12345, "12345"}, {-1, ""}};
    wxStaticText* label = m_dashboard->BuildLabel();
    for (const auto& row : rows) {
        SCOPED_TRACE("SetBuild(" + std::to_string(row.id) + ")");
        Frame()->SetBuild(row.id);
        EXPECT_EQ(label->GetLabel().utf8_string(), row.want);
        // The colour is checked only where there is a number to see; on an empty label it makes no
        // difference.
        if (row.id > 0) {
            EXPECT_EQ(Describe(label->GetForegroundColour()), Describe(kGreen));
        }
    }
}

// ---- stop after this test -------------------------------------------------------------------

TEST_F(Dashboard, StopAfterThisTestIsOfferedWhileATestRunsAndStopsTheAgent) {
    // Being offered takes two things at once: a started agent and the name of a test. The steps
    // below try the name without a started agent, then both, then a started agent whose test name
    // has been emptied.
    wxButton* stopAfter = m_dashboard->StopAfterTestButton();
    ASSERT_NE(stopAfter, nullptr);
    EXPECT_FALSE(stopAfter->IsShown());
    Frame()->SetTest("spec/a_spec.rb");
    EXPECT_FALSE(stopAfter->IsShown()) << "a stopped agent has nothing to stop after";

    Click(m_dashboard->StartStopButton());
    ASSERT_TRUE(Frame()->Cycle().Started());
    // The name is set again after the start, so the test makes no claim about what starting alone
    // does to the button.
    Frame()->SetTest("spec/a_spec.rb");
    EXPECT_TRUE(stopAfter->IsShown());
    EXPECT_EQ(stopAfter->GetLabel(), "Stop after this test");
    Frame()->SetTest("");
    EXPECT_FALSE(stopAfter->IsShown());

    // With no test running the agent stops at once.
    Frame()->SetTest("spec/a_spec.rb");
    // SetTest only puts a name in the window; the cycle itself runs no test here. The click
    // therefore has nothing to wait for, and Started() must be false as soon as Click returns.
    Click(stopAfter);
    EXPECT_FALSE(Frame()->Cycle().Started());
    EXPECT_FALSE(stopAfter->IsShown());
    EXPECT_EQ(m_dashboard->StartStopButton()->GetLabel(), "Start");
    EXPECT_EQ(Describe(m_dashboard->AgentNameLabel()->GetForegroundColour()), Describe(kRed));

    // The File menu has the same action.
    wxMenuBar* bar = Frame()->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    // Looks the action up by its id, so it is found whichever menu holds it.
    wxMenuItem* item = bar->FindItem(MainFrame::kStopAfterTestId);
    ASSERT_NE(item, nullptr);
    // GetItemLabelText leaves out the mnemonic and accelerator marks, so the result can be
    // compared with the button's plain wording.
    EXPECT_EQ(item->GetItemLabelText(), "Stop after this test");
}

TEST_F(Dashboard, EndedTestRowsSayWhyInsteadOfOk) {
    // The given reason takes the place of the result, even though one of the three tests failed,
    // and the row is red like a failed one. The ordinary row after it shows that "OK" still
    // appears. Nothing is cleared first: the count of two relies on a new window's list being
    // empty.
    Frame()->AddEndedStatsRow("2024-01-02T03:04:05", "spec/slow_spec.rb", 3, 1, "12.5", "Time limit");
    Frame()->AddStatsRow("2024-01-02T03:04:05", "spec/ok_spec.rb", 2, 0, true, "1");
    StatsListCtrl* stats = m_dashboard->Stats();
    ASSERT_EQ(stats->GetItemCount(), 2);
    EXPECT_EQ(stats->GetItemText(0, 3), "Time limit");
    EXPECT_EQ(Describe(stats->GetItemTextColour(0)), Describe(wxColour(255, 0, 0)));
    EXPECT_EQ(stats->GetItemText(1, 3), "OK");
}

// Every kind of row, long paths among them: each cell's text fits its column, a shortened path
// keeps its file name, and the full texts are the cells' tooltips.
TEST_F(Dashboard, EveryRowKindFitsItsColumns) {
    StatsListCtrl* stats = m_dashboard->Stats();
    Frame()->ClearStats();
    // Long enough that it has to be shortened to fit the column. It is used for an ordinary row
    // and for an ended one, because the two are added by different methods.
    const std::string longPath =
        "spec/features/checkout/international/shipping/with_a_rather_long_folder_name/"
        "customer_pays_in_foreign_currency_spec.rb";
    Frame()->AddStatsRow("2026-12-16T04:08:11.123456+00:00", "tests/test_api.py", 12, 0, true, "0.42");
    Frame()->AddStatsRow("2024-01-02T03:04:05", longPath, 120, 7, false, "3725.5");
    Frame()->AddEndedStatsRow("2024-01-02 03:04:05", "spec/slow_spec.rb", 0, 0, "", "Time limit");
    Frame()->AddEndedStatsRow("2024-01-02 03:04:05", longPath, 0, 0, "", "Stopped");
    Frame()->AddEndedStatsRow("2024-01-02T03:04:05", "spec/partial_spec.rb", 4, 1, "61", "Stopped");
    testsupport::RunLoopFor(50);
    ASSERT_EQ(stats->GetItemCount(), 5);
    for (long row = 0; row < stats->GetItemCount(); ++row)
        for (int column = 0; column < stats->GetColumnCount(); ++column) {
            const wxString text = stats->GetItemText(row, column);
            SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column) + ": " + text.utf8_string());
            // No cell may look blank, so an ended test without a count or a duration has to show
            // something in those columns; the checks further down expect a dash.
            EXPECT_FALSE(text.Strip(wxString::both).IsEmpty());
            // The 8 pixels stand for the cell's padding. Text exactly as wide as the column would
            // pass without them and still be cut off when drawn.
            EXPECT_LE(stats->GetTextExtent(text).GetWidth() + 8, stats->GetColumnWidth(column));
            // True when the text has no ellipsis or the cell is in the path column. Times, counts,
            // results and durations must never be shortened; their columns have to be wide enough.
            EXPECT_EQ(text.Find(wxString::FromUTF8("…")) == wxNOT_FOUND || column == 1, true);
        }
    // The cut falls inside the path: the start " spec/" and the whole file name both remain, with
    // the ellipsis between them.
    const wxString shortened = stats->GetItemText(1, 1);
    EXPECT_NE(shortened.Find(wxString::FromUTF8("…")), wxNOT_FOUND) << shortened;
    EXPECT_TRUE(shortened.EndsWith("customer_pays_in_foreign_currency_spec.rb")) << shortened;
    EXPECT_TRUE(shortened.StartsWith(" spec/")) << shortened;
    // FullText gives back what was passed in, without the leading space of the cell, and for the
    // time column the original timestamp and not the converted local time.
    EXPECT_EQ(stats->FullText(1, 1).utf8_string(), longPath);
    EXPECT_EQ(stats->FullText(0, 0), "2026-12-16T04:08:11.123456+00:00");
    // 3725.5 seconds are one hour and 125.5 seconds, which is two full minutes more; from an hour
    // up the seconds are dropped. The 61 seconds in row 4 stay under an hour and keep theirs, as
    // "1 min 01 s".
    EXPECT_EQ(stats->GetItemText(1, 4), "1 h 02 min");
    // This differs from an ordinary row, where zero tests show as "0" and an empty duration stays
    // empty.
    EXPECT_EQ(stats->GetItemText(2, 2), wxString::FromUTF8("–")) << "an ended test without a result counts nothing";
    EXPECT_EQ(stats->GetItemText(2, 4), wxString::FromUTF8("–"));
    EXPECT_EQ(stats->GetItemText(4, 2), "4 (1)");
    EXPECT_EQ(stats->GetItemText(4, 4), "1 min 01 s");
    // Narrower window: the path is cut again, its file name still whole.
    Frame()->SetSize(wxSize(Frame()->GetMinSize().GetWidth(), Frame()->GetSize().GetHeight()));
    // The list adapts to the new width while the event loop runs, so reading the cell at once
    // could still give the old text.
    testsupport::RunLoopFor(100);
    // The text is read from the list again, since `shortened` was cut for the wider column. The
    // measure is the same as in the loop above, padding included.
    EXPECT_LE(stats->GetTextExtent(stats->GetItemText(1, 1)).GetWidth() + 8, stats->GetColumnWidth(1));
}
