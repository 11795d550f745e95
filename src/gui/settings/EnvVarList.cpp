/*
 * Shows per-application variables as a three-column list and keeps the real values beside it. The
 * value column may be drawn as dots, so m_values holds the stored text at the same index as its
 * row, and reads of a value go there instead of to the column. Adding and updating both pass
 * through SetCells, which ends in ShowValue, where dots or text is chosen. Rows are addressed from
 * outside by an identity kept in the item data, because an index shifts when an earlier row is
 * deleted.
 */
#include "gui/settings/EnvVarList.h"

#include <wx/intl.h>
#include <wx/sizer.h>

#include <algorithm>
#include <set>

#include "core/log/Redaction.h"
#include "gui/widgets/Appearance.h"
#include "core/text/Trim.h"

namespace {

// Cells hold one leading blank so the text does not touch the column's edge.
wxString Cell(const std::string& text) { return " " + wxString::FromUTF8(text); }

// The same text for every hidden value, so the dots do not give away a secret's length.
const wxString kMaskedValue = " " + wxString::FromUTF8("\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F");

}  // namespace

EnvVarList::EnvVarList(wxWindow* container, int totalWidth)
    : wxListCtrl(container, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(this, 1, wxEXPAND);
    container->SetSizer(sizer);

    // With a totalWidth of 1000 this is 900, and the shares below give 180, 270 and 405: 5% stays
    // free unless a header needs more.
    const int width = static_cast<int>(totalWidth * 0.9);
    // A share of the width, but never less than the header needs: a translated header is often
    // wider than the English one (and GTK pads a header more than a cell).
    auto column = [&](const wxString& header, double share) {
        const int needed = GetTextExtent(header).GetWidth() + 2 * FromDIP(12);
        AppendColumn(header, wxLIST_FORMAT_LEFT, std::max(static_cast<int>(width * share), needed));
    };
    column(_("Application"), 0.2);
    column(_("Variable Name"), 0.3);
    column(_("Value"), 0.45);
}

void EnvVarList::SetCells(long row, const std::string& app, const std::string& name,
                          const std::string& value) {
    SetItem(row, 0, Cell(app));
    SetItem(row, 1, Cell(name));
    if (static_cast<size_t>(row) >= m_values.size()) m_values.resize(row + 1);
    m_values[row] = Cell(value);
    // Comes last because ShowValue reads the name cell and the stored value set above.
    ShowValue(row);
}

void EnvVarList::ShowValue(long row) {
    const bool secret = IsSecretVariableName(TrimLeadingWhiteSpace(GetItemText(row, 1).utf8_string()));
    const wxString& stored = m_values[row];
    // An empty value is stored as the lone leading blank (length 1) and is drawn as it is, so a
    // secret without a value does not look filled.
    SetItem(row, 2, secret && !m_showSecrets && stored.length() > 1 ? kMaskedValue : stored);
}

void EnvVarList::ShowSecrets(bool show) {
    m_showSecrets = show;
    for (long row = 0; row < GetItemCount(); ++row) ShowValue(row);
}

std::vector<std::string> EnvVarList::ApplicationNames() const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (long row = 0; row < GetItemCount(); ++row) {
        std::string app = TrimLeadingWhiteSpace(GetItemText(row, 0).utf8_string());
        if (!app.empty() && seen.insert(app).second) names.push_back(app);
    }
    return names;
}

EnvVarList::RowId EnvVarList::AddRow(const std::string& app, const std::string& name, const std::string& value) {
    // Only truly empty texts are refused here; a name made of blanks passes.
    if (app.empty() || name.empty()) return 0;
    long row = InsertItem(GetItemCount(), Cell(app));
    // Opens the slot at the new row's index before SetCells fills it.
    m_values.insert(m_values.begin() + row, wxString());
    // Counts up from 1 and is not reused after a deletion, which leaves 0 free to mean no row.
    const RowId id = m_nextId++;
    SetItemData(row, static_cast<wxUIntPtr>(id));
    SetCells(row, app, name, value);
    ApplyRowColours();
    return id;
}

bool EnvVarList::UpdateRow(RowId id, const std::string& app, const std::string& name,
                           const std::string& value) {
    const long row = RowOfId(id);
    if (row < 0) return false;
    SetCells(row, app, name, value);
    EnsureVisible(row);
    return true;
}

EnvVarList::RowId EnvVarList::IdOfRow(long row) const {
    if (row < 0 || row >= GetItemCount()) return 0;
    return static_cast<RowId>(GetItemData(row));
}

long EnvVarList::RowOfId(RowId id) const {
    if (id == 0) return -1;
    for (long row = 0; row < GetItemCount(); ++row)
        if (static_cast<RowId>(GetItemData(row)) == id) return row;
    return -1;
}

// The comparison is case-sensitive. With except at 0 no row is skipped, since no row has that
// identity.
EnvVarList::RowId EnvVarList::FindVariable(const std::string& app, const std::string& name, RowId except) const {
    const std::string wantApp = Trim(app);
    const std::string wantName = Trim(name);
    for (long row = 0; row < GetItemCount(); ++row) {
        const RowId id = IdOfRow(row);
        if (id == except) continue;
        if (Trim(GetItemText(row, 0).utf8_string()) == wantApp &&
            Trim(GetItemText(row, 1).utf8_string()) == wantName)
            return id;
    }
    return 0;
}

long EnvVarList::FirstSelectedRow() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

void EnvVarList::DeleteSelectedRow() {
    long row = FirstSelectedRow();
    if (row >= 0 && row < GetItemCount()) {
        DeleteItem(row);
        // Must go with the item: otherwise each later row would show and save its predecessor's
        // value.
        m_values.erase(m_values.begin() + row);
    }
    // Rows below the deleted one change between even and odd, so the stripes are redone.
    ApplyRowColours();
}

// The row must exist, as the index is not checked. Taking the value from m_values keeps the dots
// out of the edit dialog.
EnvRowCells EnvVarList::RowText(long row) const {
    EnvRowCells stored{GetItemText(row, 0).utf8_string(), GetItemText(row, 1).utf8_string(),
                       m_values[row].utf8_string()};
    return {TrimLeadingWhiteSpace(stored.app), TrimLeadingWhiteSpace(stored.name),
            TrimLeadingWhiteSpace(stored.value)};
}

// Showing or hiding secrets leaves this result unchanged, so it does not count as an unapplied
// edit.
std::vector<EnvRowCells> EnvVarList::StoredRows() const {
    std::vector<EnvRowCells> rows;
    for (long row = 0; row < GetItemCount(); ++row)
        rows.push_back({GetItemText(row, 0).utf8_string(), GetItemText(row, 1).utf8_string(),
                        m_values[row].utf8_string()});
    return rows;
}

void EnvVarList::ApplyRowColours() {
    const bool dark = IsDarkAppearance();
    for (long row = 0; row < GetItemCount(); ++row) {
        wxColour colour =
            dark ? wxColour(31, 31, 31) : (row % 2 == 0 ? wxColour(255, 255, 255) : wxColour(241, 241, 241));
        SetItemBackgroundColour(row, colour);
    }
}
