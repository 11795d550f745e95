#include "gui/output/OutputView.h"

#include "core/log/Redaction.h"
#include "gui/widgets/DrawnText.h"

#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Output smaller than this is copied onto the page; larger output is shared with the child.
constexpr size_t kShareFromBytes = 1 << 20;

// A line is drawn up to this many characters; copy and save still take all of it.
constexpr size_t kMaxDrawnChars = 4000;

bool LineContains(const std::string& line, const std::string& needle, bool matchCase) {
    if (matchCase) return line.find(needle) != std::string::npos;
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(line.begin(), line.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != line.end();
}

}  // namespace

OutputView::OutputView(wxWindow* parent, wxWindowID id)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_NO_HEADER | wxBORDER_THEME, wxDefaultValidator,
                 "outputView") {
    // The family alone: a face name that this machine lacks (Monaco is a Mac font) made the
    // toolkit fall back to a proportional font, and test tools' columns no longer lined up.
    SetFont(wxFont(wxFontInfo(11).Family(wxFONTFAMILY_TELETYPE)));
    wxClientDC dc(this);
    dc.SetFont(GetFont());
    m_charWidth = std::max(1, dc.GetTextExtent("0").GetWidth());
    AppendColumn("", wxLIST_FORMAT_LEFT, 400);
    m_findData.SetFlags(wxFR_DOWN);
    Bind(wxEVT_KEY_DOWN, &OutputView::OnKeyDown, this);
    Bind(wxEVT_SIZE, &OutputView::OnSize, this);
}

OutputView::~OutputView() {
    if (m_findDialog) m_findDialog->Destroy();
}

size_t OutputView::LineCount() const { return m_text.LineCount() + m_live.LineCount(); }

const OutputBuffer& OutputView::BufferOf(size_t line, size_t& local) const {
    if (line < m_text.LineCount()) {
        local = line;
        return m_text;
    }
    local = line - m_text.LineCount();
    return m_live;
}

// Everything that leaves the buffer for a person (drawn, copied, found, saved) is redacted; the
// buffer itself keeps the bytes the test printed.
std::string OutputView::LineText(size_t line) const {
    size_t local = 0;
    const OutputBuffer& buffer = BufferOf(line, local);
    return Redact(buffer.Line(local));
}

std::string OutputView::LineWithEnd(size_t line) const {
    size_t local = 0;
    const OutputBuffer& buffer = BufferOf(line, local);
    return Redact(buffer.Text(buffer.LineStart(local), buffer.LineEnd(local)));
}

bool OutputView::LineIsEmpty(size_t line) const {
    size_t local = 0;
    const OutputBuffer& buffer = BufferOf(line, local);
    if (local >= buffer.LineCount()) return true;
    const size_t start = buffer.LineStart(local);
    const size_t end = buffer.LineEnd(local);
    return end == start || (end == start + 1 && buffer.At(start) == '\n');
}

wxString OutputView::OnGetItemText(long item, long) const {
    if (item < 0 || static_cast<size_t>(item) >= LineCount()) return wxString();
    // Only what can be drawn is read: a test's single line may be a hundred megabytes, most of
    // it on disk. The margin leaves room for multi-byte characters and masked values.
    size_t local = 0;
    const OutputBuffer& buffer = BufferOf(static_cast<size_t>(item), local);
    const size_t start = buffer.LineStart(local);
    size_t end = buffer.LineEnd(local);
    if (end > start && buffer.At(end - 1) == '\n') --end;
    end = std::min(end, start + kMaxDrawnChars * 16);
    return TextForDrawing(Redact(buffer.Text(start, end)), kMaxDrawnChars);
}

void OutputView::LinesChanged(size_t before) {
    const size_t count = LineCount();
    // Follow the end while the user looks at it; leave the view alone when they scrolled up.
    const long top = GetTopItem();
    const bool atEnd = before == 0 || static_cast<size_t>(top + GetCountPerPage()) >= before;
    SetItemCount(static_cast<long>(count));
    FitColumn();
    if (atEnd && count > 0) EnsureVisible(static_cast<long>(count - 1));
    Refresh();
}

void OutputView::AppendText(std::string_view text) {
    if (text.empty()) return;
    const size_t before = LineCount();
    m_text.Append(text);
    LinesChanged(before);
}

void OutputView::AppendRange(const OutputRange& range) {
    if (range.Empty()) return;
    const size_t before = LineCount();
    if (range.Size() < kShareFromBytes) {
        // Copied into the page's own blocks, which it fills to the end: sharing would keep the
        // child's partly filled blocks alive for as long as the page shows the text.
        m_text.Append(std::string_view(range.Text()));
        m_previewed.Clear();
    } else if (!m_previewed.Empty() && m_previewed.IsSharedPrefixOf(range)) {
        // A child's final output usually begins with the lines its preview showed: take those
        // over with their index rather than scanning tens of megabytes again.
        m_text.AppendIndexed(m_previewed);
        m_text.Append(OutputRange{range.buffer, range.begin + m_previewed.Size(), range.end});
        m_previewed.Clear();
    } else {
        m_text.Append(range);
    }
    LinesChanged(before);
}

void OutputView::SetOlderOutputLimits(size_t bytes, size_t lines) {
    m_maxOlderBytes = std::max<size_t>(bytes, 1);
    m_maxOlderLines = std::max<size_t>(lines, 1);
}

void OutputView::MakeRoomForNextOutput() {
    const size_t lines = m_text.LineCount();
    if (m_text.Size() <= m_maxOlderBytes && lines <= m_maxOlderLines) return;
    // Cut well below the limits, so that the page is not rebuilt for every test from now on.
    const size_t keepBytes = m_maxOlderBytes / 4 * 3;
    const size_t keepLines = m_maxOlderLines / 4 * 3;
    size_t firstKept = lines > keepLines ? lines - keepLines : 0;
    // Then the first line from which the rest fits the bytes (whole lines only: a single line
    // longer than that goes whole).
    for (size_t last = lines; firstKept < last;) {
        const size_t middle = firstKept + (last - firstKept) / 2;
        if (m_text.Size() - m_text.LineStart(middle) <= keepBytes)
            last = middle;
        else
            firstKept = middle + 1;
    }
    // The previous note is among the oldest lines and goes with them.
    if (m_droppedBytes > 0 && firstKept == 0) firstKept = 1;
    const size_t droppedNow = firstKept < lines ? m_text.LineStart(firstKept) : m_text.Size();
    const size_t previousNote = m_droppedBytes > 0 ? m_text.LineEnd(0) : 0;
    m_droppedBytes += droppedNow - previousNote;

    const wxString note = wxString::Format(
        _("[Earlier output removed to save memory: %s]"),
        wxFileName::GetHumanReadableSize(wxULongLong(m_droppedBytes)));
    OutputBuffer kept;
    kept.Append(std::string_view(note.utf8_string() + "\n"));
    kept.AppendIndexed(m_text, firstKept);
    std::swap(m_text, kept);

    // Line numbers have moved: a selection would now mark other lines.
    if (GetItemCount() > 0) SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    SetItemCount(static_cast<long>(LineCount()));
    Refresh();
}

void OutputView::Clear() {
    m_droppedBytes = 0;
    m_text.Clear();
    m_live.Clear();
    m_previewed.Clear();
    // A running child's further lines still show; only what was there is gone.
    SetItemCount(0);
    Refresh();
}

void OutputView::ShowLive(const void* source, const OutputRange& lines) {
    if (m_liveSource && m_liveSource != source) return;
    if (!m_liveSource) m_previewed.Clear();
    m_liveSource = source;
    const size_t before = LineCount();
    m_live.Append(lines);
    LinesChanged(before);
}

void OutputView::EndLive(const void* source) {
    if (source != m_liveSource) return;
    m_liveSource = nullptr;
    const size_t before = LineCount();
    std::swap(m_live, m_previewed);
    m_live.Clear();
    LinesChanged(before);
}

std::string OutputView::AllText() const { return Redact(m_text.Text() + m_live.Text()); }

void OutputView::SelectLines(size_t first, size_t last) {
    const long count = GetItemCount();
    if (count == 0) return;
    SetItemState(-1, 0, wxLIST_STATE_SELECTED);  // -1: every line
    last = std::min<size_t>(last, static_cast<size_t>(count - 1));
    for (size_t line = first; line <= last; ++line)
        SetItemState(static_cast<long>(line), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    SetItemState(static_cast<long>(first), wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    EnsureVisible(static_cast<long>(first));
}

std::string OutputView::SelectedText() const {
    std::string text;
    for (long item = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); item != -1;
         item = GetNextItem(item, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        text += LineWithEnd(static_cast<size_t>(item));
    }
    return text;
}

bool OutputView::CopySelection() { return CopyOutputToClipboard(SelectedText()); }

bool OutputView::SaveTo(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = true;
    auto write = [&](const char* data, size_t size) {
        if (ok && std::fwrite(data, 1, size, file) != size) ok = false;
    };
    const size_t count = LineCount();
    for (size_t line = 0; line < count && ok; ++line) {
        const std::string text = LineWithEnd(line);
        write(text.data(), text.size());
    }
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

bool OutputView::Find(const std::string& text, bool forward, bool matchCase) {
    const size_t count = LineCount();
    if (text.empty() || count == 0) return false;
    long focused = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    size_t from;
    if (focused < 0)
        from = forward ? 0 : count - 1;
    else
        from = forward ? (static_cast<size_t>(focused) + 1) % count
                       : (static_cast<size_t>(focused) + count - 1) % count;

    // The page's text and the preview searched as one, wrapping around once.
    size_t found = std::string::npos;
    for (size_t step = 0; step < count && found == std::string::npos; ++step) {
        const size_t line = forward ? (from + step) % count : (from + count - step) % count;
        if (LineContains(LineText(line), text, matchCase)) found = line;
    }
    if (found == std::string::npos) {
        wxBell();
        return false;
    }
    SelectLines(found, found);
    return true;
}

void OutputView::ShowFindDialog() {
    if (m_findDialog) {
        m_findDialog->Raise();
        return;
    }
    m_findDialog = new wxFindReplaceDialog(this, &m_findData, _("Find in output"));
    m_findDialog->Bind(wxEVT_FIND, &OutputView::OnFind, this);
    m_findDialog->Bind(wxEVT_FIND_NEXT, &OutputView::OnFind, this);
    m_findDialog->Bind(wxEVT_FIND_CLOSE, &OutputView::OnFindClose, this);
    m_findDialog->Show();
}

void OutputView::OnFind(wxFindDialogEvent& event) {
    const int flags = event.GetFlags();
    Find(event.GetFindString().utf8_string(), (flags & wxFR_DOWN) != 0, (flags & wxFR_MATCHCASE) != 0);
}

void OutputView::OnFindClose(wxFindDialogEvent&) {
    if (m_findDialog) m_findDialog->Destroy();
    m_findDialog = nullptr;
}

void OutputView::OnKeyDown(wxKeyEvent& event) {
    if (event.GetModifiers() == wxMOD_CONTROL) {
        switch (event.GetKeyCode()) {
            case 'C':
                CopySelection();
                return;
            case 'F':
                ShowFindDialog();
                return;
            case 'A':
                if (LineCount() > 0) SelectLines(0, LineCount() - 1);
                return;
            default:
                break;
        }
    }
    event.Skip();
}

void OutputView::OnSize(wxSizeEvent& event) {
    FitColumn();
    event.Skip();
}

void OutputView::FitColumn() {
    const size_t longest = std::min(kMaxDrawnChars, std::max(m_text.LongestLine(), m_live.LongestLine()));
    const int wanted = std::max(GetClientSize().GetWidth(), static_cast<int>(longest + 2) * m_charWidth + 16);
    if (GetColumnWidth(0) != wanted) SetColumnWidth(0, wanted);
}
