// The small modeless window in which one environment variable of the Settings page's list is
// added or edited. It destroys itself on OK (with both names given) or Cancel; one left open is
// destroyed with the page.
#pragma once

#include <wx/dialog.h>

#include <string>

class wxTextCtrl;
class wxXmlResource;
class SettingsPanel;

class EnvVarDialog : public wxDialog {
  public:
    // row: the list row being edited, -1 for a new entry.
    EnvVarDialog(SettingsPanel* page, wxXmlResource* resources, const wxString& title, long row,
                 const std::string& app = {}, const std::string& name = {}, const std::string& value = {});

    long Row() const { return m_row; }
    wxTextCtrl* AppField() const { return m_app; }
    wxTextCtrl* NameField() const { return m_name; }
    wxTextCtrl* ValueField() const { return m_value; }

  private:
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void Dismiss();

    SettingsPanel* m_page;
    long m_row;
    wxTextCtrl* m_app = nullptr;
    wxTextCtrl* m_name = nullptr;
    wxTextCtrl* m_value = nullptr;
    bool m_closed = false;
};
