#include "gui/DownloadDialog.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <exception>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/log/Console.h"
#include "core/update/DesktopOpen.h"
#include "core/update/FileDigest.h"

namespace {

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

DownloadDialog::DownloadDialog(wxWindow* parent, const std::string& updateHost, std::string upgradeDir)
    : wxFrame(parent, wxID_ANY, "Check for Updates", wxDefaultPosition, wxSize(420, 160),
              wxDEFAULT_FRAME_STYLE),
      m_updateHost(updateHost),
      m_upgradeDir(std::move(upgradeDir)) {
    MakeDirectory(m_upgradeDir, 0777);
    SetBackgroundColour(wxColour(245, 245, 245));
    auto* panel = new wxPanel(this);  // gives the frame its background and keyboard navigation
    panel->SetBackgroundColour(wxColour(245, 245, 245));
    auto* layout = new wxBoxSizer(wxVERTICAL);

    layout->AddSpacer(10);
    m_message = new wxStaticText(panel, wxID_ANY, " ");
    layout->Add(m_message);

    layout->AddSpacer(5);
    auto* linkRow = new wxBoxSizer(wxHORIZONTAL);
    linkRow->Add(new wxStaticText(panel, wxID_ANY, "   " + _("You may get it from") + " "), 0,
                 wxALIGN_CENTER_VERTICAL);
    m_link = new wxHyperlinkCtrl(panel, wxID_ANY, FromUtf8(ProductPageUrl(m_updateHost)),
                                 FromUtf8(DownloadPageUrl(m_updateHost)));
    linkRow->Add(m_link, 0, wxALIGN_CENTER_VERTICAL);
    layout->Add(linkRow);

    layout->AddSpacer(10);
    auto* progressRow = new wxBoxSizer(wxHORIZONTAL);
    progressRow->AddSpacer(5);
    m_progress =
        new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxBORDER_NONE);
    progressRow->Add(m_progress, 1, wxALIGN_CENTER_VERTICAL);
    progressRow->AddSpacer(10);
    layout->Add(progressRow, 1, wxEXPAND);

    m_status = new wxStaticText(panel, wxID_ANY, " ");
    layout->Add(m_status);

    layout->AddSpacer(15);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_download = new wxButton(panel, wxID_ANY, _("Download"));
    m_upgrade = new wxButton(panel, wxID_ANY, _("Upgrade Now"));
    m_close = new wxButton(panel, wxID_CANCEL, _("Close"));
    buttons->Add(m_download);
    buttons->Add(m_upgrade);
    buttons->AddSpacer(5);
    buttons->Add(m_close);
    layout->Add(buttons, 0, wxALIGN_RIGHT);
    layout->AddSpacer(5);

    panel->SetSizer(layout);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizer(frameSizer);
    m_status->Hide();
    m_upgrade->Disable();
    // 420 x 160 unless the theme's fonts and buttons need more.
    const wxSize fitting = frameSizer->ComputeFittingWindowSize(this);
    SetSize(std::max(420, fitting.GetWidth()), std::max(160, fitting.GetHeight()));
    SetMinSize(fitting);

    m_download->Bind(wxEVT_BUTTON, &DownloadDialog::OnDownload, this);
    m_upgrade->Bind(wxEVT_BUTTON, &DownloadDialog::OnUpgradeNow, this);
    m_close->Bind(wxEVT_BUTTON, &DownloadDialog::OnCloseButton, this);
}

void DownloadDialog::Fill(const nlohmann::json& member, const std::string& productId) {
    m_downloadedFile.clear();
    m_download->SetFocus();
    m_upgrade->Disable();

    m_release = ReadReleaseInfo(member, m_updateHost, productId);
    m_target = m_upgradeDir + "/" + m_release.fileName;
    m_message->SetLabel("   " + wxString::Format(_("New version %s is now available, you have %s."),
                                                 FromUtf8(m_release.version), AgentVersion));
    m_status->SetLabel(" " +
                       wxString::Format(_("Downloading %s from %s ..."), FromUtf8(m_release.fileName),
                                        FromUtf8(UpdateHostName(m_updateHost))) +
                       " ");
    m_progress->SetRange(100);
    m_progress->SetValue(0);
    m_status->Hide();
    m_progress->Hide();

    // Wide enough for the longest progress line, so that the figures at its end stay visible.
    const wxString longest = ProgressText(99);
    const int needed = m_status->GetTextExtent(longest).GetWidth() + 20;
    if (GetClientSize().GetWidth() < needed) SetClientSize(needed, GetClientSize().GetHeight());
    Layout();
}

wxString DownloadDialog::ProgressText(int percent) const {
    return " " + wxString::Format(_("Downloading %s from %s, %d%% %sMB"), FromUtf8(m_release.fileName),
                                  FromUtf8(UpdateHostName(m_updateHost)), percent,
                                  MegabytesText(m_release.fileSize));
}

void DownloadDialog::OnProgress(int percent) {
    m_progress->SetValue(std::clamp(percent, 0, 100));
    if (percent >= 100) {
        m_status->SetLabel(" " + _("Download complete."));
    } else {
        m_status->SetLabel(ProgressText(percent));
    }
    Refresh();
    Update();  // the transfer holds this thread: paint now, not at the next idle time
}

void DownloadDialog::OnDownload(wxCommandEvent&) { Download(); }

void DownloadDialog::Download() {
    m_progress->Show();
    m_status->Show();
    Layout();
    Update();
    try {
        DownloadToFile(m_release.fileUrl, m_target, this);
        if (FileExists(m_target)) m_downloadedFile = m_target;

        const std::string digest = Md5HexOfFile(m_downloadedFile);
        PrintOut("MD5 => " + digest + "\n");
        if (DigestMatches(digest, m_release.expectedMd5)) {
            m_status->SetLabel(_("Click 'Upgrade' button below to install new version."));
            Layout();
            Refresh();
            m_download->Disable();
            m_upgrade->Enable();
        } else {
            // Said in the window too: the status line must not invite an install of this file.
            m_status->SetLabel(" " + _("File hash check failed!"));
            Layout();
            Refresh();
            wxMessageBox(_("File hash check failed!"), _("File seems not right"),
                         wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
        }
    } catch (const std::exception& e) {
        PrintOut(std::string("download failed: ") + e.what() + "\n");
    }
}

void DownloadDialog::OnUpgradeNow(wxCommandEvent&) {
    if (m_downloadedFile.empty() || !FileExists(m_downloadedFile)) return;
    const wxString program = DesktopOpenProgram();
    switch (OpenWithDesktop(m_downloadedFile)) {
        case DesktopOpenOutcome::Started:
            Close(true);
            break;
        case DesktopOpenOutcome::ProgramMissing:
            wxMessageBox(
                wxString::Format(_("The program %s was not found, so the downloaded file cannot be opened "
                                   "for installation.\n\nInstall xdg-utils, or open this file yourself:\n%s"),
                                 program, FromUtf8(m_downloadedFile)),
                _("Upgrade Now"), wxOK | wxICON_WARNING | wxCENTRE, this);
            break;
        case DesktopOpenOutcome::StartFailed:
            wxMessageBox(
                wxString::Format(_("The program %s could not be started. Open this file yourself:\n%s"),
                                 program, FromUtf8(m_downloadedFile)),
                _("Upgrade Now"), wxOK | wxICON_WARNING | wxCENTRE, this);
            break;
    }
}

void DownloadDialog::OnCloseButton(wxCommandEvent&) {
    PrintOut("close ...\n");
    Hide();
}
