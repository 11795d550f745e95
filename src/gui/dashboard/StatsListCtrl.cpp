#include "gui/dashboard/StatsListCtrl.h"

#include <wx/intl.h>
#include <wx/tooltip.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/cycle/view/StatsRowFormat.h"
#include "core/settings/DashboardText.h"
#include "gui/widgets/Appearance.h"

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
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, "listCtrl") {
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
    if (testFile != m_fileCellsWidth) {
        m_fileCellsWidth = testFile;
        m_fileCells.clear();
        Refresh();
    }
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

std::string StatsListCtrl::PartOf(size_t row, Part part) const {
    if (row >= m_rows.size()) return std::string();
    auto at = m_bytes.begin() + static_cast<std::ptrdiff_t>((row == 0 ? m_droppedBytes : m_rows[row - 1].end) -
                                                            m_droppedBytes);
    const auto end = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_rows[row].end - m_droppedBytes);
    for (int skip = 0; skip < part; ++skip) {
        at = std::find(at, end, '\0');
        if (at == end) return std::string();
        ++at;
    }
    return std::string(at, std::find(at, end, '\0'));
}

wxString StatsListCtrl::FullText(long row, int column) const {
    if (row < 0 || static_cast<size_t>(row) >= m_rows.size()) return {};
    if (column == kWhen) return wxString::FromUTF8(PartOf(static_cast<size_t>(row), RawWhenPart));
    if (column == kTestFile) return wxString::FromUTF8(PartOf(static_cast<size_t>(row), SpecFilePart));
    return {};
}

wxString StatsListCtrl::OnGetItemText(long item, long column) const {
    if (item < 0 || static_cast<size_t>(item) >= m_rows.size()) return {};
    const size_t row = static_cast<size_t>(item);
    switch (column) {
        case kWhen: return " " + wxString::FromUTF8(PartOf(row, ShownWhenPart));
        case kTestFile: {
            // Measuring a path to shorten it takes dozens of text extents: once per row and width.
            const long serial = m_rowsAdded - static_cast<long>(m_rows.size()) + item;
            auto cached = m_fileCells.find(serial);
            if (cached != m_fileCells.end()) return cached->second;
            if (m_fileCells.size() >= 256) m_fileCells.clear();
            const wxString cell =
                MiddleEllipsis(" " + wxString::FromUTF8(PartOf(row, SpecFilePart)), GetColumnWidth(kTestFile));
            m_fileCells.emplace(serial, cell);
            return cell;
        }
        case kTestCount: return wxString::FromUTF8(PartOf(row, CountPart));
        case kResult:
            return m_rows[row].kind == Kind::Ended ? wxString::FromUTF8(PartOf(row, ReasonPart))
                                                   : ResultText(m_rows[row].kind == Kind::Passed);
        case kDuration: return wxString::FromUTF8(PartOf(row, DurationPart));
        default: return {};
    }
}

wxItemAttr* StatsListCtrl::OnGetItemAttr(long item) const {
    if (item < 0 || static_cast<size_t>(item) >= m_rows.size()) return nullptr;
    const long serial = m_rowsAdded - static_cast<long>(m_rows.size()) + item;
    const bool shaded = serial % 2 == 0;
    const bool red = m_rows[item].kind != Kind::Passed;
    if (!shaded && !red) return nullptr;
    m_attr = wxItemAttr();
    if (red) m_attr.SetTextColour(wxColour(255, 0, 0));
    if (shaded) m_attr.SetBackgroundColour(IsDarkAppearance() ? wxColour(31, 31, 31) : wxColour(241, 241, 241));
    return &m_attr;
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
    AddRow(row, row.failed ? Kind::Failed : Kind::Passed, std::string(), when, specFile, tests);
}

void StatsListCtrl::AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                     const std::string& duration, const std::string& reason) {
    // The reason (already translated) stands where "OK" or "Failed" would.
    AddRow(FormatStatsRow(when, specFile, tests, failed, false, duration), Kind::Ended, reason, when, specFile,
           tests);
}

void StatsListCtrl::DropOldestRows(size_t room) {
    const size_t keep = MaxRows - room;
    if (m_rows.size() <= keep) return;
    const size_t dropped = m_rows.size() - keep;
    // Selection is kept by row number: move it with the rows that stay.
    std::vector<long> selected;
    for (long item = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); item != -1;
         item = GetNextItem(item, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        if (static_cast<size_t>(item) >= dropped) selected.push_back(item - static_cast<long>(dropped));
    if (GetSelectedItemCount() > 0) SetItemState(-1, 0, wxLIST_STATE_SELECTED);
    const std::uint64_t bytesEnd = m_rows[dropped - 1].end;
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(bytesEnd - m_droppedBytes));
    m_droppedBytes = bytesEnd;
    m_rows.erase(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(dropped));
    // Rows numbered before the first one kept are gone; their cells with them.
    m_fileCells.erase(m_fileCells.begin(),
                      m_fileCells.lower_bound(m_rowsAdded - static_cast<long>(m_rows.size())));
    SetItemCount(static_cast<long>(m_rows.size()));
    for (long item : selected) SetItemState(item, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

void StatsListCtrl::AddRow(const StatsRowTexts& row, Kind kind, const std::string& reason, const std::string& rawWhen,
                           const std::string& specFile, int tests) {
    DropOldestRows(1);
    // A test that was ended before it wrote a result has no counts and no time: a dash, not 0.
    const std::string dash = "\xE2\x80\x93";
    const bool ended = kind == Kind::Ended;
    const std::string shownDuration = DurationWithUnit(row.duration);
    for (const std::string& part :
         {rawWhen, LocalWhen(rawWhen), specFile, ended && tests == 0 ? dash : row.count,
          shownDuration.empty() && ended ? dash : shownDuration, reason}) {
        m_bytes.insert(m_bytes.end(), part.begin(), part.end());
        m_bytes.push_back('\0');
    }
    m_rows.push_back({m_droppedBytes + m_bytes.size(), kind});
    ++m_rowsAdded;
    const long index = static_cast<long>(m_rows.size()) - 1;
    SetItemCount(index + 1);
    // A result text longer than any known one (a new reason) widens its column.
    if (ended) {
        const int resultWidth = GetTextExtent(wxString::FromUTF8(reason)).GetWidth() + kCellPadding;
        if (resultWidth > m_fixedWidths[kResult]) {
            m_fixedWidths[kResult] = resultWidth;
            SetColumnWidth(kResult, resultWidth);
        }
    }
    EnsureVisible(index);
    RefreshItem(index);
    // The first row beyond the visible ones brings the scrollbar, which narrows the client area.
    FitColumns();
}

void StatsListCtrl::ClearStats() {
    m_rows.clear();
    m_bytes.clear();
    m_droppedBytes = 0;
    m_fileCells.clear();
    SetItemCount(0);
    ClearAll();
    AddColumns();
    m_rowsAdded = 0;
}
