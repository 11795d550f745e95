// The dashboard's list of the tests executed in the current build.
#pragma once

#include <wx/listctrl.h>

#include <string>

#include "core/cycle/StatsRowFormat.h"

class StatsListCtrl : public wxListCtrl {
public:
    explicit StatsListCtrl(wxWindow* parent);
    void AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed, bool passed,
                     const std::string& duration);
    // A test ended by its time limit or a stop: red, the reason in the result column.
    void AddEndedStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                          const std::string& duration, const std::string& reason);
    void ClearStats();

private:
    void AddRow(const StatsRowTexts& row);
    void AddColumns();
};
