/*
 * Edits one environment variable in a form loaded from the XRC resources and, on OK, passes the
 * texts to the Settings page, which does the list change itself. OK, Cancel and the close box all
 * end in Dismiss.
 */
#include "gui/EnvVarDialog.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "gui/SettingsPanel.h"
#include "gui/XrcLookup.h"

EnvVarDialog::EnvVarDialog(SettingsPanel* page, wxXmlResource* resources, const wxString& title, long row,
                           const std::string& app, const std::string& name, const std::string& value)
    : m_page(page), m_row(row) {
    // When the resource cannot be loaded, a bare window is created instead, so the calls below
    // still have a real one; fields may then be null.
    if (!resources->LoadDialog(this, page, "ID_DIALOG_ADD_ENV_VAR")) Create(page, wxID_ANY, title);
    SetTitle(title);
    m_app = FindControl<wxTextCtrl>(this, "ID_TEXT_APP_NAME");
    m_name = FindControl<wxTextCtrl>(this, "ID_TEXT_ENV_NAME");
    m_value = FindControl<wxTextCtrl>(this, "ID_TEXT_ENV_VALUE");
    // ChangeValue, unlike SetValue, sends no text event.
    if (m_app) m_app->ChangeValue(wxString::FromUTF8(app));
    if (m_name) m_name->ChangeValue(wxString::FromUTF8(name));
    if (m_value) m_value->ChangeValue(wxString::FromUTF8(value));
    if (auto* ok = dynamic_cast<wxButton*>(FindWindow(wxID_OK))) ok->SetLabel(_("OK"));
    if (auto* cancel = dynamic_cast<wxButton*>(FindWindow(wxID_CANCEL))) cancel->SetLabel(_("Cancel"));

    // The dialog's own OK and Cancel handling would only hide a modeless dialog, leaving it behind.
    Bind(wxEVT_BUTTON, &EnvVarDialog::OnOk, this, wxID_OK);
    Bind(wxEVT_BUTTON, &EnvVarDialog::OnCancel, this, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, &EnvVarDialog::OnClose, this);
}

void EnvVarDialog::OnOk(wxCommandEvent&) {
    // A second click may arrive before the deletion at the next idle time.
    if (m_closed) return;
    if (!m_app || !m_name || !m_value) return;
    std::string app = m_app->GetValue().utf8_string();
    std::string name = m_name->GetValue().utf8_string();
    // Only the length counts: a name of one blank passes, and the value may be empty.
    if (app.empty() || name.empty()) return;
    // Row -1 adds an entry; row 0, the list's first, is already an update.
    if (m_row < 0)
        m_page->AddEnvRow(app, name, m_value->GetValue().utf8_string());
    else
        m_page->UpdateEnvRow(m_row, app, name, m_value->GetValue().utf8_string());
    Dismiss();
}

void EnvVarDialog::OnCancel(wxCommandEvent&) { Dismiss(); }

void EnvVarDialog::OnClose(wxCloseEvent&) { Dismiss(); }

void EnvVarDialog::Dismiss() {
    // Set before Destroy, which only queues a top-level window for deletion: a second OK would
    // otherwise add the row twice.
    m_closed = true;
    Destroy();
}
