#include "gui/StatsListCtrl.h"

#include <wx/intl.h>
#include <wx/tooltip.h>

#include <algorithm>
#include <initializer_list>

#include "core/cycle/StatsRowFormat.h"
#include "core/settings/DashboardText.h"
#include "gui/Appearance.h"

namespace {

enum Column { kWhen, kTestFile, kTestCount, kResult, kDuration };

// Padding GTK's list adds around a cell's text, with room to spare.
constexpr int kCellPadding = 16;
// Room for a long test file's name whole after its shortened folder ("spec/…/"): the Dashboard
// sets the window's least width, and the window is as narrow as that until a page needs more.
constexpr int kMinTestFileChars = 48;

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
    // An ended test's row says why in the result column: those words must fit as well.
    m_fixedWidths[kResult] = widest({_("Result"), ResultText(true), ResultText(false), _("Time limit"), _("Stopped"),
                                      _("Load error")});
    m_fixedWidths[kDuration] = widest({_("Duration "), "00 min 00 s", "00 h 00 min", "00.00 s"});
    m_fixedWidths[kTestFile] = widest({_("Test File"), wxString('0', kMinTestFileChars)});
    AddColumns();
    Bind(wxEVT_SIZE, &StatsListCtrl::OnSize, this);
    // The rows are drawn (and hovered) in a child window below the column headers.
    for (wxWindow* child : GetChildren())
        if (child->GetPosition().y > 0) child->Bind(wxEVT_MOTION, &StatsListCtrl::OnMotion, this);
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
    // "2 (1)" reads as nothing in particular until one is told what the brackets hold.
    SetToolTip(_("Test Count: the tests the file ran, with the failed ones in brackets: \"2 (1)\" is 2 tests, "
                 "1 of them failed.\nDuration: seconds."));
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
    if (testFile != m_fileCellsWidth) FitFileCells();
}

wxString StatsListCtrl::MiddleEllipsis(const wxString& text, int width) const {
    const int available = width - kCellPadding;
    if (GetTextExtent(text).GetWidth() <= available) return text;
    const wxString ellipsis = wxString::FromUTF8("\xE2\x80\xA6");
    // Keep the file name whole when it fits; give the rest of the room to the path's start.
    const int slash = text.Find('/', true);
    const size_t tailMin = slash == wxNOT_FOUND ? text.length() / 2 : text.length() - slash;
    size_t head = 0, tail = std::min(tailMin, text.length());
    auto fits = [&](size_t h, size_t t) {
        return GetTextExtent(text.Left(h) + ellipsis + text.Right(t)).GetWidth() <= available;
    };
    while (tail > 1 && !fits(0, tail)) --tail;
    while (head + tail < text.length() && fits(head + 1, tail)) ++head;
    return text.Left(head) + ellipsis + text.Right(tail);
}

void StatsListCtrl::FitFileCells() {
    m_fileCellsWidth = GetColumnWidth(kTestFile);
    for (long row = 0; row < GetItemCount() && static_cast<size_t>(row) < m_full.size(); ++row) {
        const wxString cell = MiddleEllipsis(" " + m_full[row].specFile, m_fileCellsWidth);
        if (GetItemText(row, kTestFile) != cell) SetItem(row, kTestFile, cell);
    }
}

wxString StatsListCtrl::FullText(long row, int column) const {
    if (row < 0 || static_cast<size_t>(row) >= m_full.size()) return {};
    if (column == kWhen) return m_full[row].when;
    if (column == kTestFile) return m_full[row].specFile;
    return {};
}

// The cell under the pointer shows its full text: a shortened path, or the time stamp as the
// framework wrote it.
void StatsListCtrl::OnMotion(wxMouseEvent& event) {
    event.Skip();
    int flags = 0;
    const long row = HitTest(event.GetPosition(), flags);
    int column = -1;
    int x = event.GetPosition().x + GetScrollPos(wxHORIZONTAL);
    for (int c = 0, left = 0; c < GetColumnCount(); ++c) {
        left += GetColumnWidth(c);
        if (x < left) {
            column = c;
            break;
        }
    }
    const wxString tip = FullText(row, column);
    auto* rows = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (!rows) return;
    if (tip.IsEmpty())
        rows->UnsetToolTip();
    else if (!rows->GetToolTip() || rows->GetToolTip()->GetTip() != tip)
        rows->SetToolTip(tip);
}

void StatsListCtrl::OnSize(wxSizeEvent& event) {
    FitColumns();
    event.Skip();
}

void StatsListCtrl::AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                bool passed, const std::string& duration) {
    const StatsRowTexts row = FormatStatsRow(when, specFile, tests, failed, passed, duration);
    AddRow(row, ResultText(!row.failed), when, specFile, false, tests);
}

void StatsListCtrl::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                     const std::string& duration, const std::string& reason) {
    // The reason (already translated) stands where "OK" or "Failed" would.
    AddRow(FormatStatsRow(when, specFile, tests, failed, false, duration), wxString::FromUTF8(reason), when, specFile,
           true, tests);
}

void StatsListCtrl::AddRow(const StatsRowTexts& row, const wxString& result, const std::string& rawWhen,
                           const std::string& specFile, bool ended, int tests) {
    while (GetItemCount() >= MaxRows) {
        DeleteItem(0);
        if (!m_full.empty()) m_full.pop_front();
    }
    const wxString fullFile = wxString::FromUTF8(specFile);
    m_full.push_back({wxString::FromUTF8(rawWhen), fullFile});
    // A test that was ended before it wrote a result has no counts and no time: a dash, not 0.
    const wxString dash = wxString::FromUTF8("\xE2\x80\x93");
    const std::string shownDuration = DurationWithUnit(row.duration);
    long index = InsertItem(GetItemCount(), " " + wxString::FromUTF8(LocalWhen(rawWhen)));
    SetItem(index, kTestFile, MiddleEllipsis(" " + fullFile, GetColumnWidth(kTestFile)));
    SetItem(index, kTestCount, ended && tests == 0 ? dash : wxString::FromUTF8(row.count));
    SetItem(index, kResult, result);
    SetItem(index, kDuration, shownDuration.empty() ? (ended ? dash : wxString()) : wxString::FromUTF8(shownDuration));
    // A result text longer than any known one (a new reason) widens its column.
    const int resultWidth = GetTextExtent(result).GetWidth() + kCellPadding;
    if (resultWidth > m_fixedWidths[kResult]) {
        m_fixedWidths[kResult] = resultWidth;
        SetColumnWidth(kResult, resultWidth);
    }
    if (row.failed) SetItemTextColour(index, wxColour(255, 0, 0));
    if (m_rowsAdded++ % 2 == 0)
        SetItemBackgroundColour(index, IsDarkAppearance() ? wxColour(31, 31, 31) : wxColour(241, 241, 241));
    EnsureVisible(index);
    // The first row beyond the visible ones brings the scrollbar, which narrows the client area.
    FitColumns();
}

void StatsListCtrl::ClearStats() {
    m_full.clear();
    ClearAll();
    AddColumns();
    m_rowsAdded = 0;
}
