// The dashboard's list of the tests executed in the current build: the most recent MaxRows, so a
// build of many thousand tests does not grow the window without end.
#pragma once

#include <wx/listctrl.h>

#include <deque>
#include <string>

#include "core/cycle/StatsRowFormat.h"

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

  private:
    struct FullTexts {
        wxString when;
        wxString specFile;
    };
    void AddRow(const StatsRowTexts& row, const wxString& result, const std::string& rawWhen,
                const std::string& specFile, bool ended, int tests);
    void FitFileCells();
    void OnMotion(wxMouseEvent& event);
    void AddColumns();
    // Every column but Test File as wide as its header and its widest value in this font and
    // language; Test File takes what is left.
    void FitColumns();
    void OnSize(wxSizeEvent& event);

    int m_fixedWidths[5] = {0, 0, 0, 0, 0};
    std::deque<FullTexts> m_full;  // one per row, in row order
    int m_fileCellsWidth = 0;      // the Test File width the cells were cut for
    long m_rowsAdded = 0;  // stripes follow this, so rows keep their shade when old ones go
};
