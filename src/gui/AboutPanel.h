// The About page: name and version, the UI language for the next start, and the update check.
#pragma once

#include <wx/panel.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/update/BackgroundJob.h"
#include "core/update/UpdateCheck.h"
#include "gui/DownloadDialog.h"  // complete, for the weak reference
#include "gui/widgets/LazyPage.h"

class wxButton;
class wxChoice;
class wxStaticText;
class wxXmlResource;

class AboutPanel : public LazyPage {
  public:
    // updateHost: asked at each check, so a changed configuration is used.
    // `buildServer` adds the build server's address and private certificates to a transfer's
    // limits: they are used when the update host is the build server itself.
    AboutPanel(wxWindow* parent, wxXmlResource* resources, std::function<std::string()> updateHost,
               std::function<void(UpdateTransferLimits&)> buildServer = nullptr);
    // Cancels a running update check and waits for its worker.
    ~AboutPanel() override;
    wxChoice* LocaleChoice() const { return m_locale; }
    wxButton* CheckUpdatesButton() const { return m_checkUpdates; }
    // The download window opened by the last check that found a newer release; null once it
    // has been closed by its close box or Upgrade Now, or destroyed.
    DownloadDialog* DownloadWindow() const { return m_downloadWindow.get(); }

    // Starts the check on a worker thread (the button then reads Cancel and cancels it); the
    // answer is shown when it arrives. With a stored result, answers at once.
    void OnCheckUpdates(wxCommandEvent& event);
    bool IsCheckRunning() const { return m_checking; }
    // What the last check said while it ran or how it ended; empty when nothing is to be said.
    wxStaticText* CheckStatus() const { return m_checkStatus; }
    // The limits of the next check (tests shorten them).
    void SetCheckLimits(const UpdateTransferLimits& limits) { m_checkLimits = limits; }

  private:
    void Build(wxPanel* content) override;
    void OnLocaleChanged(wxCommandEvent& event);
    void ShowNewRelease();
    void StartCheck(const std::string& updateHost);
    void OnCheckDone(std::optional<UpdateCheckResult> result, bool cancelled, const std::string& error);
    void ShowCheckError(const std::string& reason, const wxString& userText);
    void SetCheckStatus(const wxString& text);

    std::function<std::string()> m_updateHost;
    std::function<void(UpdateTransferLimits&)> m_buildServer;
    wxStaticText* m_product = nullptr;
    wxChoice* m_locale = nullptr;
    wxStaticText* m_localeNote = nullptr;
    wxButton* m_checkUpdates = nullptr;
    // The first check that succeeds is kept for the rest of the run.
    std::optional<UpdateCheckResult> m_updateResult;
    wxWeakRef<DownloadDialog> m_downloadWindow;
    wxStaticText* m_checkStatus = nullptr;  // below the button
    wxString m_checkLabel;                   // the button's own label
    UpdateTransferLimits m_checkLimits = UpdateTransferLimits::ForCheck();
    bool m_checking = false;
    std::unique_ptr<BackgroundJob> m_checkJob;
};
