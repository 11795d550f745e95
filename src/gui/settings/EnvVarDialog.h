// The small window in which one environment variable of the Settings page's list is added or
// edited. While it is open the main window takes no input (an edit made behind it, such as a
// deletion, could otherwise shift the rows under it), yet no nested event loop runs: the build
// cycle's events and a quit still reach the window. It edits the row it was opened for by that
// row's identity, refuses a second variable of the same name for one application, and destroys
// itself on OK, Cancel, Esc or closing; one left open is destroyed with the page.
#pragma once

#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "gui/settings/EnvVarList.h"

class wxCheckBox;
class wxStaticText;
class wxXmlResource;
class SettingsPanel;

class EnvVarDialog : public wxDialog {
  public:
    // row: the identity of the list row being edited, 0 for a new entry. applications: the names
    // already in the list, offered in the application field.
    EnvVarDialog(SettingsPanel* page, wxXmlResource* resources, const wxString& title, EnvVarList::RowId row,
                 const std::string& app = {}, const std::string& name = {}, const std::string& value = {},
                 const std::vector<std::string>& applications = {});
    ~EnvVarDialog() override;

    // Shows the dialog and keeps the main window from taking input until it goes.
    void Open();

    EnvVarList::RowId Row() const { return m_row; }
    wxComboBox* AppField() const { return m_app; }
    wxTextCtrl* NameField() const { return m_name; }
    // The value as typed; while the value is masked the masked field mirrors it.
    wxTextCtrl* ValueField() const { return m_value; }
    wxTextCtrl* MaskedValueField() const { return m_maskedValue; }
    wxCheckBox* ShowValueBox() const { return m_showValue; }
    // True when the value is shown as dots (a secret-looking name, "Show" not ticked).
    bool ValueMasked() const;
    // Why the last OK did not close the dialog; empty when it has not been refused.
    wxString ErrorText() const;

  private:
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);
    void ReleaseMainWindow();
    void UpdateMasking();
    void ShowError(const wxString& text);
    void Dismiss();

    SettingsPanel* m_page;
    EnvVarList::RowId m_row;
    wxWindow* m_blocked = nullptr;  // the main window while this dialog keeps it from input
    wxComboBox* m_app = nullptr;
    wxTextCtrl* m_name = nullptr;
    wxTextCtrl* m_value = nullptr;
    wxTextCtrl* m_maskedValue = nullptr;
    wxCheckBox* m_showValue = nullptr;
    wxStaticText* m_error = nullptr;
    bool m_closed = false;
};
