#include "gui/settings/EnvVarDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

#include "core/log/Redaction.h"
#include "core/settings/CheckEnvVarName.h"
#include "gui/settings/SettingsPanel.h"
#include "gui/widgets/TextWrap.h"
#include "gui/widgets/XrcLookup.h"

EnvVarDialog::EnvVarDialog(SettingsPanel* page, wxXmlResource* resources, const wxString& title,
                           EnvVarList::RowId row,
                           const std::string& app, const std::string& name, const std::string& value,
                           const std::vector<std::string>& applications)
    : m_page(page), m_row(row) {
    if (!resources->LoadDialog(this, page, "ID_DIALOG_ADD_ENV_VAR")) Create(page, wxID_ANY, title);
    SetTitle(title);
    m_app = FindControl<wxComboBox>(this, "ID_TEXT_APP_NAME");
    m_name = FindControl<wxTextCtrl>(this, "ID_TEXT_ENV_NAME");
    m_value = FindControl<wxTextCtrl>(this, "ID_TEXT_ENV_VALUE");
    m_maskedValue = FindControl<wxTextCtrl>(this, "ID_TEXT_ENV_VALUE_SECRET");
    m_showValue = FindControl<wxCheckBox>(this, "ID_CHECK_SHOW_VALUE");
    m_error = FindControl<wxStaticText>(this, "ID_STATIC_ENV_ERROR");
    if (m_app) {
        for (const std::string& known : applications) m_app->Append(wxString::FromUTF8(known));
        m_app->SetHint(_("e.g. shop"));
        m_app->ChangeValue(wxString::FromUTF8(app));
    }
    if (m_name) m_name->ChangeValue(wxString::FromUTF8(name));
    if (m_value) m_value->ChangeValue(wxString::FromUTF8(value));
    if (m_maskedValue) m_maskedValue->ChangeValue(wxString::FromUTF8(value));
    // The toolkit wraps only at blanks, so a Chinese or Japanese hint stayed one line as wide as
    // the screen; it is wrapped again here where those scripts may break between characters.
    if (auto* hint = FindControl<wxStaticText>(this, "ID_STATIC_APP_HINT")) {
        wxString text = hint->GetLabel();
        text.Replace("\n", " ");
        hint->SetLabel(WrapToWidth(text, FromDIP(340), [hint](const wxString& row) {
            return hint->GetTextExtent(row).GetWidth();
        }));
    }
    if (auto* ok = dynamic_cast<wxButton*>(FindWindow(wxID_OK))) ok->SetLabel(_("OK"));
    if (auto* cancel = dynamic_cast<wxButton*>(FindWindow(wxID_CANCEL))) cancel->SetLabel(_("Cancel"));

    // The two value fields hold the same text; only one of them is visible.
    if (m_value && m_maskedValue) {
        m_value->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { m_maskedValue->ChangeValue(m_value->GetValue()); });
        m_maskedValue->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { m_value->ChangeValue(m_maskedValue->GetValue()); });
    }
    if (m_name) m_name->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateMasking(); });
    if (m_showValue) m_showValue->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { UpdateMasking(); });
    UpdateMasking();
    // The resource's load fixed the least size while the hint was still one long line.
    if (wxSizer* sizer = GetSizer()) {
        SetMinSize(wxDefaultSize);
        sizer->SetSizeHints(this);
    } else {
        Fit();
    }

    // The dialog's own OK and Cancel handling would only hide a modeless dialog, leaving it behind.
    Bind(wxEVT_BUTTON, &EnvVarDialog::OnOk, this, wxID_OK);
    Bind(wxEVT_BUTTON, &EnvVarDialog::OnCancel, this, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, &EnvVarDialog::OnClose, this);
    // The toolkit's own Esc handling only hides a dialog that is not run in a modal loop.
    Bind(wxEVT_CHAR_HOOK, &EnvVarDialog::OnCharHook, this);
}

EnvVarDialog::~EnvVarDialog() { ReleaseMainWindow(); }

void EnvVarDialog::Open() {
    wxWindow* top = wxGetTopLevelParent(m_page);
    if (top && top != this && top->IsEnabled()) {
        top->Disable();
        m_blocked = top;
    }
    Show();
    Raise();
}

void EnvVarDialog::ReleaseMainWindow() {
    // A main window that is going away takes its dialogs with it; it needs no enabling then.
    if (m_blocked && !m_blocked->IsBeingDeleted()) m_blocked->Enable();
    m_blocked = nullptr;
}

void EnvVarDialog::OnCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
        Dismiss();
        return;
    }
    event.Skip();
}

bool EnvVarDialog::ValueMasked() const {
    if (!m_name || !m_maskedValue) return false;
    const bool shown = m_showValue && m_showValue->GetValue();
    return IsSecretVariableName(m_name->GetValue().utf8_string()) && !shown;
}

void EnvVarDialog::UpdateMasking() {
    if (!m_value || !m_maskedValue) return;
    const bool masked = ValueMasked();
    if (m_value->IsShown() != !masked) {
        const bool hadFocus = FindFocus() == m_value || FindFocus() == m_maskedValue;
        m_value->Show(!masked);
        m_maskedValue->Show(masked);
        if (hadFocus) (masked ? m_maskedValue : m_value)->SetFocus();
        Layout();
    }
}

wxString EnvVarDialog::ErrorText() const { return m_error ? m_error->GetLabel() : wxString(); }

void EnvVarDialog::ShowError(const wxString& text) {
    if (!m_error) return;
    const int width = std::max(FromDIP(200), GetClientSize().GetWidth() - FromDIP(28));
    m_error->SetLabel(WrapToWidth(text, width, [this](const wxString& row) {
        return m_error->GetTextExtent(row).GetWidth();
    }));
    Fit();
}

void EnvVarDialog::OnOk(wxCommandEvent&) {
    // A second click may arrive before the deletion at the next idle time.
    if (m_closed) return;
    if (!m_app || !m_name || !m_value) return;
    std::string app = m_app->GetValue().utf8_string();
    std::string name = m_name->GetValue().utf8_string();
    if (app.empty()) {
        ShowError(_("Enter the application's name as the build server gives it."));
        m_app->SetFocus();
        return;
    }
    if (const std::string why = CheckEnvVarName(name); !why.empty()) {
        ShowError(wxString::FromUTF8(why));
        m_name->SetFocus();
        return;
    }
    if (EnvVarList* list = m_page->EnvList()) {
        // Two entries of one name would reach the tests as one, the later silently winning.
        if (list->FindVariable(app, name, m_row)) {
            ShowError(wxString::Format(_("Application \"%s\" already has a variable named %s. Edit that entry "
                                         "instead, or choose another name."),
                                       wxString::FromUTF8(app).Strip(wxString::both), wxString::FromUTF8(name)));
            m_name->SetFocus();
            return;
        }
    }
    if (m_row == 0)
        m_page->AddEnvRow(app, name, m_value->GetValue().utf8_string());
    else
        m_page->UpdateEnvRow(m_row, app, name, m_value->GetValue().utf8_string());
    Dismiss();
}

void EnvVarDialog::OnCancel(wxCommandEvent&) { Dismiss(); }

void EnvVarDialog::OnClose(wxCloseEvent&) { Dismiss(); }

void EnvVarDialog::Dismiss() {
    if (m_closed) return;
    m_closed = true;
    ReleaseMainWindow();
    Destroy();
}
