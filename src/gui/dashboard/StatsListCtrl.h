// The dashboard's list of the tests executed in the current build: the most recent MaxRows, so a
// build of many thousand tests does not grow the window without end.
#pragma once

#include <wx/listctrl.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "core/cycle/view/StatsRowFormat.h"

// A virtual list: the rows' texts are kept here end to end in one run of bytes and the control
// asks for the cells it draws. A row of the toolkit's own list costs over a kilobyte (a
// wide-character string and an item record per cell); one kept here, its texts and 16 bytes.
class StatsListCtrl : public wxListCtrl {
  public:
    // The list keeps the most recent rows only: an agent runs for weeks.
    static constexpr int MaxRows = 5000;

    explicit StatsListCtrl(wxWindow* parent);
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration);
    // A test ended by its time limit or a stop: red, the reason in the result column.
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                          const std::string& duration, const std::string& reason);
    void ClearStats();
    // Width the fixed columns and the narrowest Test File column take together.
    int MinimumWidth() const;

    // What a row's When and Test File cells show in full (their tooltip): the raw time stamp and
    // the whole path; empty for a row that does not exist.
    wxString FullText(long row, int column) const;
    // The text that fits `width` pixels in this list's font: the start and the end (the file
    // name) of a path kept, its middle replaced by "…".
    wxString MiddleEllipsis(const wxString& text, int width) const;

  protected:
    wxString OnGetItemText(long item, long column) const override;
    wxItemAttr* OnGetItemAttr(long item) const override;

  private:
    // The texts of a row, UTF-8, each ended by '\0', in this order; the rows' texts follow one
    // another in m_bytes.
    enum Part { RawWhenPart, ShownWhenPart, SpecFilePart, CountPart, DurationPart, ReasonPart };
    enum class Kind : std::uint8_t { Passed, Failed, Ended };
    struct Row {
        std::uint64_t end;  // where the row's texts end in m_bytes, counted from its first byte ever
        Kind kind;
    };

    std::string PartOf(size_t row, Part part) const;
    void AddRow(const StatsRowTexts& row, Kind kind, const std::string& reason, const std::string& rawWhen,
                const std::string& specFile, int tests);
    // Drops the oldest rows beyond MaxRows - room, keeping a selection on the rows it marked.
    void DropOldestRows(size_t room);
    void OnMotion(wxMouseEvent& event);
    void AddColumns();
    // Every column but Test File as wide as its header and its widest value in this font and
    // language; Test File takes what is left.
    void FitColumns();
    void OnSize(wxSizeEvent& event);

    int m_fixedWidths[5] = {0, 0, 0, 0, 0};
    std::deque<Row> m_rows;
    std::deque<char> m_bytes;
    std::uint64_t m_droppedBytes = 0;  // bytes dropped from the front of m_bytes
    long m_rowsAdded = 0;  // stripes follow this, so rows keep their shade when old ones go
    // Shortened Test File cells of the rows drawn lately, by the row's number since the list was
    // cleared; emptied when the column's width changes, and kept to a screenful or so.
    mutable std::map<long, wxString> m_fileCells;
    int m_fileCellsWidth = 0;
    mutable wxItemAttr m_attr;
};
