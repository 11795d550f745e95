/*
 * Shows the agent's state and turns button clicks into calls on the attached cycle. A click
 * changes the page first and calls the cycle after that; SetBuild, SetTest and
 * SetServerLabelColour update the labels as work goes on. The Start/Stop button's label doubles as
 * the state that decides what the next click does, so StartAction and ShowStopped must keep it
 * right. Result rows are passed on to a list that is created in code, not in the layout.
 */
#include "gui/dashboard/DashboardPanel.h"

#include <wx/animate.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/cycle/BuildCycle.h"
#include "core/log/Redaction.h"
#include "gui/widgets/Appearance.h"
#include "gui/dashboard/StatsListCtrl.h"
#include "gui/widgets/XrcLookup.h"

namespace {
const wxColour kGreen(0, 140, 0);
const wxColour kRed(255, 0, 0);
const wxColour kDarkRed(140, 0, 0);

wxColour DefaultTextColour() { return IsDarkAppearance() ? wxColour(255, 255, 255) : wxColour(0, 0, 0); }
}  // namespace

DashboardPanel::DashboardPanel(wxWindow* parent, wxXmlResource* resources, const AgentSettings& settings) {
    // If the layout cannot be loaded, an empty panel is created and the control pointers stay
    // null; the methods check for that.
    if (!resources->LoadPanel(this, parent, "ID_PANEL_DASHBOARD")) {
        Create(parent);
        return;
    }
    m_agentName = FindControl<wxStaticText>(this, "ID_STATIC_AGENT_NAME");
    m_serverUrl = FindControl<wxStaticText>(this, "ID_STATIC_SERVER_URL");
    m_build = FindControl<wxStaticText>(this, "ID_STATIC_BUILD");
    m_test = FindControl<wxStaticText>(this, "ID_STATIC_TEST");
    m_statsWindow = FindControl<wxScrolledWindow>(this, "ID_SCROLL_WIN_STATS");
    m_startStop = FindControl<wxButton>(this, "ID_BUTTON_START_STOP");
    m_stopAfterTest = FindControl<wxButton>(this, "ID_BUTTON_STOP_AFTER_TEST");
    m_animation = FindControl<wxAnimationCtrl>(this, "ID_ANIMATION_RUNNING");

    // The agent name's font serves as the pattern for all four labels, so without that label the
    // others keep the fonts of the layout.
    if (m_agentName) {
        wxFont font = m_agentName->GetFont();
        font.SetWeight(wxFONTWEIGHT_BOLD);
        font.SetPointSize(13);
        for (wxStaticText* label : {m_agentName, m_serverUrl, m_build, m_test})
            if (label) label->SetFont(font);
    }
    ShowAgentInfo(settings);

    if (m_statsWindow) {
        // The scrolled window is the list's parent and takes over the sizer, so neither is deleted
        // here. Proportion 1 with wxEXPAND makes the list fill the window.
        m_stats = new StatsListCtrl(m_statsWindow);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(m_stats, 1, wxEXPAND);
        m_statsWindow->SetSizer(sizer);
    }
    if (m_startStop) {
        // Must be the same translated string that OnStartStop compares with.
        m_startStop->SetLabel(_("Start"));
        m_startStop->Bind(wxEVT_BUTTON, &DashboardPanel::OnStartStop, this);
    }
    if (m_stopAfterTest) {
        // Hidden until SetTest reports a running test.
        m_stopAfterTest->Hide();
        m_stopAfterTest->Bind(wxEVT_BUTTON, &DashboardPanel::OnStopAfterTest, this);
    }
    if (m_animation) {
        wxAnimation animation;
        if (animation.LoadFile(wxString::FromUTF8(GetResourcePath("loading-24.gif")))) m_animation->SetAnimation(animation);
        m_animation->SetInactiveBitmap(wxBitmap(wxString::FromUTF8(GetResourcePath("idle-mac.png")), wxBITMAP_TYPE_PNG));
        // Shown only while a test runs: a grey, still spinner beside "Stopped" or "Idle" looks
        // like a window that hangs.
        m_animation->Hide();
    }
    if (m_agentName) m_agentName->SetForegroundColour(kRed);
}

// A list that needs 700 pixels gives 700 + 20 + 8 = 728. Without a list the result is 0, so the
// page asks for no width.
int DashboardPanel::MinimumContentWidth() const {
    if (!m_stats || !m_statsWindow) return 0;
    // The page's margins around the list (10 on each side in the layout) and the list's border.
    return m_stats->MinimumWidth() + 2 * 10 + 8;
}

void DashboardPanel::ShowAgentInfo(const AgentSettings& settings) {
    if (m_agentName) m_agentName->SetLabel(wxString::FromUTF8(settings.name));
    // A label for anyone passing the screen: the URL's user part stays on the Settings page.
    if (m_serverUrl) m_serverUrl->SetLabel(wxString::FromUTF8(MaskUrlCredentials(settings.url)));
}

void DashboardPanel::OnStartStop(wxCommandEvent&) {
    // Any label other than the translated "Start" counts as a request to stop.
    if (m_startStop && m_startStop->GetLabel() == _("Start"))
        StartAction();
    else
        StopAction();
    // A new foreground colour does not repaint the label by itself.
    if (m_agentName) m_agentName->Refresh();
    if (m_cycle) m_cycle->UpdateStatusText("");
}

void DashboardPanel::StartAction() {
    // The page changes before the cycle is called: if StartAgent led to ShowStopped, that result
    // would stand, since nothing here overwrites it afterwards.
    if (m_startStop) m_startStop->SetLabel(_("Stop"));
    if (m_agentName) m_agentName->SetForegroundColour(kGreen);
    if (m_cycle) m_cycle->StartAgent();
}

void DashboardPanel::StopAction() {
    ShowStopped();
    if (m_cycle) m_cycle->StopAgent();
}

void DashboardPanel::ShowStopped() {
    if (m_startStop) m_startStop->SetLabel(_("Start"));
    // A spinner that is still playing belongs to a test that has not ended, so it stays; SetTest
    // hides it later. One that is shown but still is removed, and Layout closes the gap.
    if (m_animation && m_animation->IsShown() && !m_animation->IsPlaying()) {
        m_animation->Hide();
        Layout();
    }
    if (m_agentName) m_agentName->SetForegroundColour(kRed);
    if (m_stopAfterTest && m_stopAfterTest->IsShown()) {
        m_stopAfterTest->Hide();
        Layout();
    }
}

void DashboardPanel::StopAfterTestAction() {
    ShowStopped();
    // This path does not go through OnStartStop, so it repaints the red agent name itself.
    if (m_agentName) m_agentName->Refresh();
    if (m_cycle) m_cycle->StopAfterCurrentTest(false);
}

void DashboardPanel::OnStopAfterTest(wxCommandEvent&) { StopAfterTestAction(); }

// IsShown reads the button's own flag, so the answer holds even while another page covers this
// one.
bool DashboardPanel::StopAfterTestOffered() const { return m_stopAfterTest && m_stopAfterTest->IsShown(); }

void DashboardPanel::SetBuild(int64_t buildId) {
    if (!m_build) return;
    // Zero and negative ids mean that there is no build and empty the label; 42 shows as "42" in
    // green.
    if (buildId <= 0) {
        m_build->SetLabel("");
        return;
    }
    m_build->SetForegroundColour(kGreen);
    m_build->SetLabel(wxString::FromUTF8(std::to_string(buildId)));
}

void DashboardPanel::SetTest(const std::string& text) {
    if (m_test) m_test->SetLabel(wxString::FromUTF8(text));
    if (!m_animation) return;
    // The text's length decides whether a test runs: "" and "abc" do not count, "a.rb" with 4
    // characters does. Characters are counted after conversion, so three dashes of three bytes
    // each are 3, not 9.
    bool running = wxString::FromUTF8(text).length() >= 4;
    if (!running) {
        m_animation->Stop();
        m_animation->Hide();
    } else {
        m_animation->Show();
        m_animation->Play();
    }
    // Offered only while a test runs for a started agent.
    if (m_stopAfterTest)
        m_stopAfterTest->Show(running && m_cycle && m_cycle->Started() && !m_cycle->StoppingAfterTest());
    // Showing or hiding the spinner and the button changes the room they take, so the page is laid
    // out once after both.
    Layout();
}

void DashboardPanel::SetServerLabelColour(ServerLabelColour colour) {
    if (!m_serverUrl) return;
    switch (colour) {
        case ServerLabelColour::Green: m_serverUrl->SetForegroundColour(kGreen); break;
        case ServerLabelColour::DarkRed: m_serverUrl->SetForegroundColour(kDarkRed); break;
        // Default sets plain black or white explicitly, chosen at the time of the call, to replace
        // an earlier green or dark red.
        case ServerLabelColour::Default: m_serverUrl->SetForegroundColour(DefaultTextColour()); break;
    }
}

void DashboardPanel::AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                 bool passed, const std::string& duration) {
    if (m_stats) m_stats->AddStatsRow(when, specFile, tests, failed, passed, duration);
}

void DashboardPanel::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                      const std::string& duration, const std::string& reason) {
    // Takes a reason in place of the passed flag, because an ended test has no verdict of its own.
    if (m_stats) m_stats->AddEndedStatsRow(when, specFile, tests, failed, duration, reason);
}

void DashboardPanel::ClearStats() {
    if (m_stats) m_stats->ClearStats();
}
