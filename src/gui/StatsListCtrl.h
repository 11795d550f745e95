// The dashboard's list of the tests executed in the current build.
#pragma once

#include <wx/listctrl.h>

#include <string>

class StatsListCtrl : public wxListCtrl {
public:
    explicit StatsListCtrl(wxWindow* parent);
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration);
    void ClearStats();

private:
    void AddColumns();
};
