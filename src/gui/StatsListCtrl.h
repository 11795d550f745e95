// The dashboard's list of the tests executed in the current build: the most recent MaxRows, so a
// build of many thousand tests does not grow the window without end.
#pragma once

#include <wx/listctrl.h>

#include <string>

class StatsListCtrl : public wxListCtrl {
public:
    static constexpr int MaxRows = 5000;

    explicit StatsListCtrl(wxWindow* parent);
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration);
    void ClearStats();

private:
    void AddColumns();

    long m_rowsAdded = 0;  // stripes follow this, so rows keep their shade when old ones go
};
