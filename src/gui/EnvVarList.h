// The Settings page's list of per-application environment variables. Edits stay in the list until
// the page's Apply rebuilds the configuration's entries from it.
#pragma once

#include <wx/listctrl.h>

#include <string>
#include <vector>

#include "core/settings/SettingsForm.h"

class EnvVarList : public wxListCtrl {
  public:
    // Fills the container window; the columns share 90% of totalWidth (the main window's width).
    EnvVarList(wxWindow* container, int totalWidth);

    // Appends a row unless the application or the variable name is empty.
    void AddRow(const std::string& app, const std::string& name, const std::string& value);
    // False when no row has that index (any more).
    bool UpdateRow(long row, const std::string& app, const std::string& name, const std::string& value);
    void DeleteSelectedRow();
    long FirstSelectedRow() const;

    // The cells of a row as the user entered them (leading white space removed).
    EnvRowCells RowText(long row) const;
    // Every row's cells as stored, leading blanks included.
    std::vector<EnvRowCells> StoredRows() const;

    void ApplyRowColours();

  private:
    void SetCells(long row, const std::string& app, const std::string& name, const std::string& value);
};
