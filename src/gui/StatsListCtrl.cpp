#include "gui/StatsListCtrl.h"

#include <wx/intl.h>

#include <algorithm>
#include <initializer_list>

#include "core/cycle/StatsRowFormat.h"
#include "gui/Appearance.h"

namespace {

enum Column { kWhen, kTestFile, kTestCount, kResult, kDuration };

// Padding GTK's list adds around a cell's text, with room to spare.
constexpr int kCellPadding = 16;
constexpr int kMinTestFileChars = 30;

// The result words in the user's language ("OK" alone would read as the button's "OK").
wxString ResultText(bool passed) {
    return passed ? wxGETTEXT_IN_CONTEXT("test result", "OK") : wxGETTEXT_IN_CONTEXT("test result", "Failed");
}

}  // namespace

StatsListCtrl::StatsListCtrl(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES,
                 wxDefaultValidator, "listCtrl") {
    SetFont(wxFont(12, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    // The list scrolls its rows itself: it must not ask its parent for room for all of them.
    SetMinSize(wxSize(-1, 80));
    auto widest = [this](std::initializer_list<wxString> texts) {
        int width = 0;
        for (const wxString& text : texts) width = std::max(width, GetTextExtent(text).GetWidth());
        return width + kCellPadding;
    };
    // The widest values each column shows: a shortened time stamp, counts with failures, the
    // result words and durations of hours in seconds.
    m_fixedWidths[kWhen] = widest({_("When"), " 2000-00-00 00:00:00"});
    m_fixedWidths[kTestCount] = widest({_("Test Count"), "00000 (0000)"});
    m_fixedWidths[kResult] = widest({_("Result"), ResultText(true), ResultText(false)});
    m_fixedWidths[kDuration] = widest({_("Duration "), "00000.00"});
    m_fixedWidths[kTestFile] = widest({_("Test File"), wxString('0', kMinTestFileChars)});
    AddColumns();
    Bind(wxEVT_SIZE, &StatsListCtrl::OnSize, this);
}

int StatsListCtrl::MinimumWidth() const {
    int total = 0;
    for (int width : m_fixedWidths) total += width;
    return total;
}

void StatsListCtrl::AddColumns() {
    AppendColumn(_("When"), wxLIST_FORMAT_LEFT, m_fixedWidths[kWhen]);
    AppendColumn(_("Test File"), wxLIST_FORMAT_LEFT, m_fixedWidths[kTestFile]);
    AppendColumn(_("Test Count"), wxLIST_FORMAT_RIGHT, m_fixedWidths[kTestCount]);
    AppendColumn(_("Result"), wxLIST_FORMAT_RIGHT, m_fixedWidths[kResult]);
    AppendColumn(_("Duration "), wxLIST_FORMAT_RIGHT, m_fixedWidths[kDuration]);
    FitColumns();
}

void StatsListCtrl::FitColumns() {
    if (GetColumnCount() != 5) return;
    int others = 0;
    for (int column : {kWhen, kTestCount, kResult, kDuration}) others += m_fixedWidths[column];
    // The client width already leaves out a vertical scrollbar when one shows.
    const int spare = GetClientSize().GetWidth() - others;
    const int testFile = std::max(m_fixedWidths[kTestFile], spare);
    if (GetColumnWidth(kTestFile) != testFile) SetColumnWidth(kTestFile, testFile);
}

void StatsListCtrl::OnSize(wxSizeEvent& event) {
    FitColumns();
    event.Skip();
}

void StatsListCtrl::AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                bool passed, const std::string& duration) {
    const StatsRowTexts row = FormatStatsRow(when, specFile, tests, failed, passed, duration);
    AddRow(row, ResultText(!row.failed));
}

void StatsListCtrl::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                     const std::string& duration, const std::string& reason) {
    // The reason (already translated) stands where "OK" or "Failed" would.
    AddRow(FormatStatsRow(when, specFile, tests, failed, false, duration), wxString::FromUTF8(reason));
}

void StatsListCtrl::AddRow(const StatsRowTexts& row, const wxString& result) {
    while (GetItemCount() >= MaxRows) DeleteItem(0);
    long index = InsertItem(GetItemCount(), wxString::FromUTF8(row.when));
    SetItem(index, kTestFile, wxString::FromUTF8(row.specFile));
    SetItem(index, kTestCount, wxString::FromUTF8(row.count));
    SetItem(index, kResult, result);
    SetItem(index, kDuration, wxString::FromUTF8(row.duration));
    if (row.failed) SetItemTextColour(index, wxColour(255, 0, 0));
    if (m_rowsAdded++ % 2 == 0)
        SetItemBackgroundColour(index, IsDarkAppearance() ? wxColour(31, 31, 31) : wxColour(241, 241, 241));
    EnsureVisible(index);
    // The first row beyond the visible ones brings the scrollbar, which narrows the client area.
    FitColumns();
}

void StatsListCtrl::ClearStats() {
    ClearAll();
    AddColumns();
    m_rowsAdded = 0;
}
