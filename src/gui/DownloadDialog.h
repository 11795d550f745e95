// The window that announces a newer release: where to get it, and the in-window download that
// fetches the release file into the upgrade folder, checks its MD5 and hands it to the desktop.
// A modeless frame; Close only hides it (the About page replaces it on the next check), the
// title-bar close box and Upgrade Now destroy it.
// The download runs on a worker thread (ReleaseDownload) that reports here through queued
// calls; while it runs the Download button reads Cancel. Close and destroying the window cancel it.
#pragma once

#include <wx/frame.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/update/ReleaseDownload.h"
#include "core/update/ReleaseInfo.h"
#include "core/update/UpdateTransfer.h"

class wxButton;
class wxGauge;
class wxHyperlinkCtrl;
class wxStaticText;

class DownloadDialog : public wxFrame {
  public:
    // Created hidden; the upgrade folder is created when missing.
    DownloadDialog(wxWindow* parent, const std::string& updateHost, std::string upgradeDir = GetUpgradeDir());
    // Cancels a running download and waits for its worker.
    ~DownloadDialog() override;

    // Takes the version document's download member; throws std::runtime_error when "version"
    // or "url" is not a string, "file_size" not a number or "md5_hash" not a string.
    void Fill(const nlohmann::json& member, const std::string& productId);

    // The progress update for a whole percentage of the announced size; on the GUI thread.
    virtual void OnProgress(int percent);

    // Deadlines, stall time and size cap of the next download (tests shorten them).
    void SetTransferLimits(const UpdateTransferLimits& limits) { m_limits = limits; }
    bool IsDownloading() const { return m_downloading; }

    const ReleaseInfo& Release() const { return m_release; }
    const std::string& UpgradeDir() const { return m_upgradeDir; }
    const std::string& DownloadTarget() const { return m_target; }
    const std::string& DownloadedFile() const { return m_downloadedFile; }
    wxStaticText* MessageLabel() const { return m_message; }
    wxStaticText* StatusLabel() const { return m_status; }
    wxHyperlinkCtrl* Link() const { return m_link; }
    wxGauge* ProgressBar() const { return m_progress; }
    wxButton* DownloadButton() const { return m_download; }
    wxButton* UpgradeButton() const { return m_upgrade; }
    wxButton* CloseButton() const { return m_close; }

  private:
    void OnDownload(wxCommandEvent& event);
    void OnUpgradeNow(wxCommandEvent& event);
    void OnCloseButton(wxCommandEvent& event);
    void Download();
    void CancelDownload();
    void OnTransferProgress(std::int64_t received, std::int64_t total);
    void OnDownloadDone(const ReleaseDownloadResult& result);
    void ShowStatus(const wxString& text);
    wxString ProgressText(int percent) const;
    std::string ShownHost() const;

    std::string m_updateHost;
    std::string m_upgradeDir;
    ReleaseInfo m_release;
    std::string m_target;
    std::string m_downloadedFile;
    UpdateTransferLimits m_limits = UpdateTransferLimits::ForDownload();
    bool m_downloading = false;
    int m_lastPercent = -1;
    std::unique_ptr<ReleaseDownload> m_job;

    wxStaticText* m_message = nullptr;
    wxHyperlinkCtrl* m_link = nullptr;
    wxGauge* m_progress = nullptr;
    wxStaticText* m_status = nullptr;
    wxButton* m_download = nullptr;
    wxButton* m_upgrade = nullptr;
    wxButton* m_close = nullptr;
};
