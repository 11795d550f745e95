/*
 * Shows a newer release in a small window, downloads it on a worker and hands the verified file to
 * the desktop to open. Fill has to run before a download, since it sets the release and the target
 * path that Download uses. The worker's progress and result are queued to the GUI thread, where
 * OnTransferProgress and OnDownloadDone update the controls. m_downloading decides whether the
 * Download button starts or cancels, and m_downloadedFile holds a path only after a verified
 * download, which is what Upgrade Now opens.
 */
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
#include "core/update/UpdateHost.h"

namespace {

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

DownloadDialog::DownloadDialog(wxWindow* parent, const std::string& updateHost, std::string upgradeDir)
    : wxFrame(parent, wxID_ANY, _("Check for Updates"), wxDefaultPosition, wxSize(420, 160),
              wxDEFAULT_FRAME_STYLE),
      m_updateHost(updateHost),
      m_upgradeDir(std::move(upgradeDir)) {
    // Made up front, because the target path that Fill builds lies in this folder.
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
    // Credentials the agent uses for the host are neither shown nor handed to a browser.
    m_link = new wxHyperlinkCtrl(panel, wxID_ANY, FromUtf8(ForDisplay(ProductPageUrl(m_updateHost))),
                                 FromUtf8(WithoutCredentials(DownloadPageUrl(m_updateHost))));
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
    // Each side takes the larger value: a fitting size of 500 x 140 opens at 500 x 160, and the
    // user can then shrink the window down to 500 x 140.
    SetSize(std::max(420, fitting.GetWidth()), std::max(160, fitting.GetHeight()));
    SetMinSize(fitting);

    m_download->Bind(wxEVT_BUTTON, &DownloadDialog::OnDownload, this);
    m_upgrade->Bind(wxEVT_BUTTON, &DownloadDialog::OnUpgradeNow, this);
    m_close->Bind(wxEVT_BUTTON, &DownloadDialog::OnCloseButton, this);
}

DownloadDialog::~DownloadDialog() {
    // Joined here, while the window is whole; what it queued is dropped with the window.
    m_job.reset();
}

std::string DownloadDialog::ShownHost() const { return UpdateHostName(WithoutCredentials(m_updateHost)); }

// Puts the window into its state before a download: no file, Upgrade Now off, progress hidden. An
// exception from reading the release goes to the caller before the target path or any label has
// changed.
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
                                        FromUtf8(ShownHost())) +
                       " ");
    m_progress->SetRange(100);
    m_progress->SetValue(0);
    m_status->Hide();
    m_progress->Hide();

    // Wide enough for the longest progress line, so that the figures at its end stay visible.
    const wxString longest = ProgressText(99);
    // The text for 99 serves as the measure because two digits are the most it shows; from 100 on
    // OnProgress writes the completion text instead. The 20 pixels are a margin, and the window is
    // only ever widened here.
    const int needed = m_status->GetTextExtent(longest).GetWidth() + 20;
    if (GetClientSize().GetWidth() < needed) SetClientSize(needed, GetClientSize().GetHeight());
    Layout();
}

// The size shown comes from the release information, even when the server announces a different
// one.
wxString DownloadDialog::ProgressText(int percent) const {
    return " " + wxString::Format(_("Downloading %s from %s, %d%% %sMB"), FromUtf8(m_release.fileName),
                                  FromUtf8(ShownHost()), percent,
                                  MegabytesText(m_release.fileSize));
}

void DownloadDialog::OnProgress(int percent) {
    // Fill sets the gauge's range to 100, so the value is kept within it.
    m_progress->SetValue(std::clamp(percent, 0, 100));
    if (percent >= 100) {
        // Says only that the bytes have arrived; the verdict on the file comes with
        // OnDownloadDone, which replaces this text.
        m_status->SetLabel(" " + _("Download complete."));
    } else {
        m_status->SetLabel(ProgressText(percent));
    }
    Refresh();
}

void DownloadDialog::OnDownload(wxCommandEvent&) {
    // The same button starts and cancels, as its label says.
    if (m_downloading)
        CancelDownload();
    else
        Download();
}

void DownloadDialog::ShowStatus(const wxString& text) {
    m_status->SetLabel(text);
    // The tooltip repeats the text so that a reason too long for the window can still be read in
    // full.
    m_status->SetToolTip(text);
    Layout();
    Refresh();
}

void DownloadDialog::Download() {
    m_progress->SetValue(0);
    m_progress->Show();
    m_status->Show();
    m_status->SetLabel(" " + wxString::Format(_("Downloading %s from %s ..."), FromUtf8(m_release.fileName),
                                              FromUtf8(ShownHost())) +
                       " ");
    m_download->SetLabel(_("Cancel"));
    // An earlier file is forgotten before the new transfer starts, since that writes to the same
    // target and Upgrade Now must not open a half-written file.
    m_upgrade->Disable();
    m_downloadedFile.clear();
    m_downloading = true;
    // No percentage equals -1, so the first report is shown even when it is 0.
    m_lastPercent = -1;
    Layout();

    m_job.reset();  // a finished earlier download; its worker has returned or is about to
    m_job = std::make_unique<ReleaseDownload>(m_release, m_target, m_limits);
    // Both callbacks only queue a copy of their values for the GUI thread, because the controls
    // may not be touched from the worker and a reference to the result might not last until the
    // queued call runs.
    m_job->Start(
        [this](std::int64_t received, std::int64_t total) {
            CallAfter([this, received, total] { OnTransferProgress(received, total); });
        },
        [this](const ReleaseDownloadResult& result) { CallAfter([this, result] { OnDownloadDone(result); }); });
}

void DownloadDialog::CancelDownload() {
    // The Close button calls this too when nothing is running, hence the test. m_downloading stays
    // true after Cancel until OnDownloadDone arrives, which also enables the button again.
    if (!m_downloading || !m_job) return;
    m_job->Cancel();
    m_download->Disable();  // until the worker has said it stopped
}

void DownloadDialog::OnTransferProgress(std::int64_t received, std::int64_t total) {
    // Progress handled outside a download would overwrite the final status line.
    if (!m_downloading) return;
    // The announced size; the version document's when the server announces none.
    if (total <= 0) total = m_release.fileSize;
    // With no known size, or more bytes than the size allows, no percentage makes sense, so the
    // last one shown stays.
    if (total <= 0 || received > total) return;
    // Multiplied before dividing, as integer division first would give 0 until the end: 1500000 of
    // 4000000 bytes gives 37. The 64-bit type leaves room for 100 times a 2 GiB file.
    const int percent = static_cast<int>(100 * received / total);
    // Many reports fall on the same percentage, and skipping them saves needless redrawing.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    OnProgress(percent);
}

void DownloadDialog::OnDownloadDone(const ReleaseDownloadResult& result) {
    using Outcome = ReleaseDownloadResult::Outcome;
    // Whatever the outcome, the button first becomes Download again so that the user can retry;
    // the verified case then disables it and enables Upgrade Now in its place.
    m_downloading = false;
    m_download->SetLabel(_("Download"));
    m_download->Enable();
    const wxString reason = FromUtf8(result.reason);
    switch (result.outcome) {
        case Outcome::Verified:
            // No other outcome sets the path, so it stays empty as Download left it and
            // OnUpgradeNow does nothing.
            m_downloadedFile = result.file;
            PrintOut("Download OK: " + result.file + "\n");
            ShowStatus(_("Click 'Upgrade' button below to install new version."));
            m_download->Disable();
            m_upgrade->Enable();
            break;
        case Outcome::HashMismatch:
            // Said in the window too: the status line must not invite an install of this file.
            PrintOut("download removed: " + result.reason + "\n");
            ShowStatus(" " + _("File hash check failed!"));
            wxMessageBox(_("File hash check failed!"), _("File seems not right"),
                         wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
            break;
        case Outcome::Interrupted:
            PrintOut("download interrupted: " + result.reason + "\n");
            ShowStatus(" " + wxString::Format(_("Download interrupted: %s."), reason));
            break;
        case Outcome::Cancelled:
            PrintOut("download cancelled\n");
            ShowStatus(" " + _("Download cancelled."));
            break;
        case Outcome::Failed:
            PrintOut("download failed: " + result.reason + "\n");
            ShowStatus(" " + wxString::Format(_("Download failed: %s."), reason));
            break;
    }
}

void DownloadDialog::OnUpgradeNow(wxCommandEvent&) {
    // The file is looked up again at the click, as it may have been deleted since the download
    // ended.
    if (m_downloadedFile.empty() || !FileExists(m_downloadedFile)) return;
    // Fetched before the attempt because both failure messages name the program.
    const wxString program = DesktopOpenProgram();
    switch (OpenWithDesktop(m_downloadedFile)) {
        case DesktopOpenOutcome::Started:
            // Sends the close event, on which the About page forgets this window, and true means
            // that a handler cannot veto it. After a failure the window stays open, so the user
            // can try again or copy the path.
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
    CancelDownload();  // nobody watches a hidden download
    // Hiding sends no close event, so the window lives on and can still receive the result of the
    // cancelled download.
    Hide();
}
