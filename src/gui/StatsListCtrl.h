// The dashboard's list of the tests executed in the current build: the most recent MaxRows, so a
// build of many thousand tests does not grow the window without end.
#pragma once

#include <wx/listctrl.h>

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

  private:
    void AddRow(const StatsRowTexts& row, const wxString& result);
    void AddColumns();
    // Every column but Test File as wide as its header and its widest value in this font and
    // language; Test File takes what is left.
    void FitColumns();
    void OnSize(wxSizeEvent& event);

    int m_fixedWidths[5] = {0, 0, 0, 0, 0};
    long m_rowsAdded = 0;  // stripes follow this, so rows keep their shade when old ones go
};
