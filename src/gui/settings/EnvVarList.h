// The Settings page's list of per-application environment variables. Edits stay in the list until
// the page's Apply rebuilds the configuration's entries from it.
#pragma once

#include <wx/listctrl.h>

#include <string>
#include <vector>

#include "core/settings/SettingsForm.h"

class wxString;

class EnvVarList : public wxListCtrl {
  public:
    // Fills the container window; the columns share 90% of totalWidth (the main window's width).
    EnvVarList(wxWindow* container, int totalWidth);

    // Every row carries an identity of its own that outlives deletions and moves of other rows,
    // so an edit reaches the entry it was opened for. 0 is no row.
    using RowId = unsigned long;

    // Appends a row unless the application or the variable name is empty; returns its identity
    // (0 when nothing was added).
    RowId AddRow(const std::string& app, const std::string& name, const std::string& value);
    // False when that row is gone.
    bool UpdateRow(RowId id, const std::string& app, const std::string& name, const std::string& value);
    void DeleteSelectedRow();
    long FirstSelectedRow() const;
    RowId IdOfRow(long row) const;
    // The row's current index, -1 when it is gone.
    long RowOfId(RowId id) const;
    // The row (other than `except`) holding that variable for that application, compared as
    // Apply saves them (blanks around the texts do not count); 0 when there is none.
    RowId FindVariable(const std::string& app, const std::string& name, RowId except = 0) const;

    // The cells of a row as the user entered them (leading white space removed).
    EnvRowCells RowText(long row) const;
    // Every row's cells as stored, leading blanks included.
    std::vector<EnvRowCells> StoredRows() const;

    void ApplyRowColours();

    // The distinct applications of the rows, in row order.
    std::vector<std::string> ApplicationNames() const;

    // Values of secret-looking names (see IsSecretVariableName) show as dots unless shown.
    void ShowSecrets(bool show);
    bool SecretsShown() const { return m_showSecrets; }
    // The value column's text as drawn.
    wxString ShownValue(long row) const { return GetItemText(row, 2); }

  private:
    void SetCells(long row, const std::string& app, const std::string& name, const std::string& value);
    void ShowValue(long row);

    // The value cells as stored (leading blank included), row by row: the list may show dots.
    std::vector<wxString> m_values;
    bool m_showSecrets = false;
    RowId m_nextId = 1;
};
