#include "gui/StatsListCtrl.h"

#include <wx/intl.h>

#include "core/cycle/StatsRowFormat.h"
#include "gui/Appearance.h"

StatsListCtrl::StatsListCtrl(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES,
                 wxDefaultValidator, "listCtrl") {
    SetFont(wxFont(12, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    AddColumns();
}

void StatsListCtrl::AddColumns() {
    AppendColumn(_("When"), wxLIST_FORMAT_LEFT, 144);
    AppendColumn(_("Test File"), wxLIST_FORMAT_LEFT, 350);
    AppendColumn(_("Test Count"), wxLIST_FORMAT_RIGHT, 75);
    AppendColumn(_("Result"), wxLIST_FORMAT_RIGHT, 63);
    AppendColumn(_("Duration "), wxLIST_FORMAT_RIGHT, 85);
}

void StatsListCtrl::AddStatsRow(const std::string& when, const std::string& specFile, int tests, int failed,
                                bool passed, const std::string& duration) {
    StatsRowTexts row = FormatStatsRow(when, specFile, tests, failed, passed, duration);
    while (GetItemCount() >= MaxRows) DeleteItem(0);
    long index = InsertItem(GetItemCount(), wxString::FromUTF8(row.when));
    SetItem(index, 1, wxString::FromUTF8(row.specFile));
    SetItem(index, 2, wxString::FromUTF8(row.count));
    SetItem(index, 3, wxString::FromUTF8(row.result));
    SetItem(index, 4, wxString::FromUTF8(row.duration));
    if (row.failed) SetItemTextColour(index, wxColour(255, 0, 0));
    if (m_rowsAdded++ % 2 == 0)
        SetItemBackgroundColour(index, IsDarkAppearance() ? wxColour(31, 31, 31) : wxColour(241, 241, 241));
    EnsureVisible(index);
}

void StatsListCtrl::ClearStats() {
    ClearAll();
    AddColumns();
    m_rowsAdded = 0;
}
