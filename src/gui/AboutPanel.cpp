/*
 * Fills the About page, saves the chosen language and runs the update check. A press on the button
 * goes through OnCheckUpdates to StartCheck, whose worker queues its answer to OnCheckDone on the
 * GUI thread; a success is stored there and OnCheckUpdates is called again to show it. m_checking
 * decides whether a press starts or cancels a check, and a stored result answers later presses
 * without asking the host again.
 */
#include "gui/AboutPanel.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include <atomic>
#include <exception>
#include <utility>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/LocaleChoice.h"
#include "core/config/TextFiles.h"
#include "core/log/Console.h"
#include "core/update/ReleaseInfo.h"
#include "core/update/UpdateHost.h"
#include "gui/widgets/Appearance.h"
#include "gui/DownloadDialog.h"
#include "gui/widgets/XrcLookup.h"

namespace {

// The numbers are positions in the language choice, so they have to follow the order of its items.
// English shares 0 with any value not listed.
int ChoiceIndexFor(UiLanguage language) {
    switch (language) {
        case UiLanguage::ChineseSimplified:
            return 1;
        case UiLanguage::ChineseTraditional:
            return 2;
        case UiLanguage::Japanese:
            return 3;
        case UiLanguage::English:
            break;
    }
    return 0;
}

}  // namespace

AboutPanel::AboutPanel(wxWindow* parent, wxXmlResource* resources, std::function<std::string()> updateHost,
                       std::function<void(UpdateTransferLimits&)> buildServer)
    : LazyPage(parent, resources, "ID_PANEL_ABOUT"), m_updateHost(std::move(updateHost)),
      m_buildServer(std::move(buildServer)) {}

void AboutPanel::Build(wxPanel* content) {
    if (!content) return;
    // Each control is tested before use, so a page resource without one of them loses that feature
    // and the rest still works.
    m_product = FindControl<wxStaticText>(this, "ID_STATIC_PRODUCT");
    m_locale = FindControl<wxChoice>(this, "ID_CHOICE_LOCALE");
    m_checkUpdates = FindControl<wxButton>(this, "ID_BUTTON_CHECK_UPDATES");
    if (m_product) {
        m_product->SetLabel(wxString("Tandrel Agent v") + AgentVersion);
        if (IsDarkAppearance()) m_product->SetForegroundColour(wxColour(58, 59, 60));
    }
    if (m_locale) m_locale->Bind(wxEVT_CHOICE, &AboutPanel::OnLocaleChanged, this);
    if (m_checkUpdates) {
        m_checkUpdates->Bind(wxEVT_BUTTON, &AboutPanel::OnCheckUpdates, this);
        m_checkUpdates->SetLabel(_("Check Updates"));
        m_checkUpdates->Show();
        // A line under the button for a running check and for how a check ended.
        if (wxSizer* sizer = m_checkUpdates->GetContainingSizer()) {
            m_checkStatus = new wxStaticText(m_checkUpdates->GetParent(), wxID_ANY, " ");
            // Finds the button's position so that the status line goes directly below it: with the
            // button at index 2, the line is inserted at 3.
            size_t index = 0;
            for (wxSizerItem* item : sizer->GetChildren()) {
                if (item->GetWindow() == m_checkUpdates) break;
                ++index;
            }
            sizer->Insert(index + 1, m_checkStatus, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 6);
            m_checkStatus->Hide();
        }
    }
    // SetSelection sends no choice event, so showing the current language does not make
    // OnLocaleChanged write the file.
    if (m_locale) m_locale->SetSelection(ChoiceIndexFor(ReadUiLanguage()));
    m_localeNote = FindControl<wxStaticText>(this, "ID_STATIC_LOCALE_NOTE");
    // Where to look when something goes wrong, without opening the user guide.
    if (auto* paths = FindControl<wxStaticText>(this, "ID_STATIC_PATHS")) {
        auto shown = [](const std::string& path) {
            wxFileName name(wxString::FromUTF8(path));
            // Turns a relative folder into a full path without dots, which can be found whatever
            // the working directory was.
            name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
            return name.GetFullPath();
        };
        paths->SetLabel(wxString::Format(_("Configuration: %s"), shown(GetConfigDir() + "/agent-config.xml")) + "\n" +
                        wxString::Format(_("Log: %s"), shown(GetLogFilePath())));
        paths->SetWindowStyleFlag(paths->GetWindowStyleFlag() | wxALIGN_CENTRE_HORIZONTAL);
        Layout();
    }
}

// By the item's text, which the resource file keeps untranslated.
void AboutPanel::OnLocaleChanged(wxCommandEvent&) {
    UiLanguage language = LanguageForChoiceItem(m_locale->GetStringSelection().utf8_string());
    WriteTextFile(GetLocaleFilePath(), LocaleCodeFor(language));
    // The page already says when a language takes effect: confirm it there rather than in a box.
    if (m_localeNote) {
        m_localeNote->SetLabel(_("Saved. The new language takes effect at the next start."));
        wxFont font = m_localeNote->GetFont();
        font.SetWeight(wxFONTWEIGHT_BOLD);
        m_localeNote->SetFont(font);
        Layout();
    }
}

AboutPanel::~AboutPanel() {
    // Joined while the page is whole; the answer it may have queued is dropped with the page.
    m_checkJob.reset();
}

void AboutPanel::SetCheckStatus(const wxString& text) {
    if (!m_checkStatus) return;
    // A blank stands in for empty text, and the line is hidden then, so Layout gives its space
    // back.
    m_checkStatus->SetLabel(text.empty() ? wxString(" ") : text);
    m_checkStatus->Show(!text.empty());
    Layout();
}

void AboutPanel::OnCheckUpdates(wxCommandEvent&) {
    // Cancel only asks the worker to stop. m_checking stays true until OnCheckDone runs, so more
    // presses meanwhile cannot start a second check.
    if (m_checking) {
        if (m_checkJob) m_checkJob->Cancel();
        SetCheckStatus(_("Cancelling the update check..."));
        return;
    }
    if (!m_updateResult) {
        // A failed check stores nothing, so the next press asks the service again.
        const std::string host = m_updateHost();
        if (IsUnconfiguredUpdateHost(host)) {
            ShowCheckError(NoUpdateServiceText(GetConfigFilePath()),
                           _("No update service is configured.") + "\n\n" +
                               _("Add the address of your update service to agent-config.xml as "
                                 "<update_host>, then try again."));
            return;
        }
        StartCheck(host);
        return;
    }
    // ShowNewRelease passes on what goes wrong while it reads the release, so a stored answer can
    // still end in the error box.
    try {
        if (m_updateResult->newer)
            ShowNewRelease();
        else
            wxMessageBox(_("You are up to date."), "", wxOK | wxICON_INFORMATION, this);
    } catch (const std::exception& e) {
        ShowCheckError(e.what(), _("An error occurred in retrieving update information. Please try again later.") +
                                     "\n\n" + wxString::FromUTF8(ForDisplay(e.what())));
    }
}

void AboutPanel::StartCheck(const std::string& updateHost) {
    m_checking = true;
    if (m_checkUpdates) {
        m_checkLabel = m_checkUpdates->GetLabel();
        m_checkUpdates->SetLabel(_("Cancel"));
    }
    SetCheckStatus(wxString::Format(_("Checking for updates on %s ..."),
                                    wxString::FromUTF8(UpdateHostName(WithoutCredentials(updateHost)))));
    m_checkJob.reset();  // an earlier, finished check
    m_checkJob = std::make_unique<BackgroundJob>();
    // The endpoint and the limits are worked out on the GUI thread and copied into the job, so the
    // worker uses the page only to queue its answer.
    const std::string endpoint = VersionEndpointUrl(updateHost);
    UpdateTransferLimits limits = m_checkLimits;
    if (m_buildServer) m_buildServer(limits);
    m_checkJob->Start([this, endpoint, limits](const std::atomic<bool>& cancel) {
        std::optional<UpdateCheckResult> result;
        bool cancelled = false;
        std::string error;
        // Exceptions are turned into plain values here because they cannot cross to the GUI thread
        // by themselves. A cancelled check is kept apart so that it ends in a status line and not
        // in an error box.
        try {
            result = CheckUpdates(endpoint, limits, &cancel);
        } catch (const UpdateCheckCancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Queues the answer for the GUI thread, the only one that may touch the controls.
        CallAfter([this, result = std::move(result), cancelled, error] { OnCheckDone(result, cancelled, error); });
    });
}

void AboutPanel::OnCheckDone(std::optional<UpdateCheckResult> result, bool cancelled, const std::string& error) {
    // Cleared first, because the OnCheckUpdates call at the end would otherwise take itself for a
    // press on Cancel.
    m_checking = false;
    if (m_checkUpdates) m_checkUpdates->SetLabel(m_checkLabel.empty() ? _("Check Updates") : m_checkLabel);
    if (cancelled) {
        PrintOut("update check cancelled\n");
        SetCheckStatus(_("The update check was cancelled."));
        return;
    }
    SetCheckStatus("");
    if (!result) {
        ShowCheckError(error, _("An error occurred in retrieving update information. Please try again later.") +
                                  "\n\n" + wxString::FromUTF8(ForDisplay(error)));
        return;
    }
    m_updateResult = std::move(result);
    // With m_checking false and a result stored, this call goes straight to showing the answer.
    wxCommandEvent again;
    OnCheckUpdates(again);
}

// The reason is masked here for the console and the log, but userText is shown as it is, so a
// caller that puts an error text into it has to mask that first.
void AboutPanel::ShowCheckError(const std::string& reason, const wxString& userText) {
    const std::string line = ForDisplay("[WARN] failed to check updates. " + reason);
    PrintOut(line + "\n");
    // Passed as an argument and not as the format, so a percent sign in the reason is printed as
    // it stands.
    wxLogMessage("%s", wxString::FromUTF8(line));
    wxMessageBox(userText, "", wxOK | wxICON_INFORMATION, this);
}

void AboutPanel::ShowNewRelease() {
    PrintOut("New version available\n");
    const std::string id = DownloadProductId();
    const nlohmann::json& member = VersionMember(m_updateResult->document, id);
    RequiredString(member, "version", id);
    RequiredString(member, "url", id);

    // One download window is kept at a time. A frame is deleted some time after Destroy, so the
    // reference is cleared by hand.
    if (m_downloadWindow) m_downloadWindow->Destroy();
    m_downloadWindow = nullptr;

    auto* window = new DownloadDialog(this, m_updateHost());
    if (m_buildServer) {
        // m_buildServer changes the limits it is given, so it starts from those of a download;
        // without it the window keeps its own.
        UpdateTransferLimits download = UpdateTransferLimits::ForDownload();
        m_buildServer(download);
        window->SetTransferLimits(download);
    }
    // Until Fill succeeds the window is neither shown nor remembered, so on an exception it has to
    // be destroyed here before OnCheckUpdates reports the error.
    try {
        window->Fill(member, id);
    } catch (...) {
        window->Destroy();
        throw;
    }
    // Closed by its close box or by Upgrade Now: forget it now, not only once it is deleted.
    window->Bind(wxEVT_CLOSE_WINDOW, [this, window](wxCloseEvent& event) {
        // The comparison keeps a late close of an older window from clearing the reference to a
        // newer one. Skip lets the default handler destroy the frame.
        if (m_downloadWindow.get() == window) m_downloadWindow = nullptr;
        event.Skip();
    });
    window->Centre(wxBOTH);
    window->Show();
    m_downloadWindow = window;
}
