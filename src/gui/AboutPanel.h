// The About page: name and version, the UI language for the next start, and the update check.
#pragma once

#include <wx/panel.h>
#include <wx/weakref.h>

#include <functional>
#include <optional>
#include <string>

#include "core/update/UpdateCheck.h"
#include "gui/DownloadDialog.h"  // complete, for the weak reference

class wxButton;
class wxChoice;
class wxStaticText;
class wxXmlResource;

class AboutPanel : public wxPanel {
  public:
    // updateHost: asked at each check, so a changed configuration is used.
    AboutPanel(wxWindow* parent, wxXmlResource* resources, std::function<std::string()> updateHost);
    wxChoice* LocaleChoice() const { return m_locale; }
    wxButton* CheckUpdatesButton() const { return m_checkUpdates; }
    // The download window opened by the last check that found a newer release; null once it
    // has been closed by its close box or Upgrade Now, or destroyed.
    DownloadDialog* DownloadWindow() const { return m_downloadWindow.get(); }

    void OnCheckUpdates(wxCommandEvent& event);

  private:
    void OnLocaleChanged(wxCommandEvent& event);
    void ShowNewRelease();

    std::function<std::string()> m_updateHost;
    wxStaticText* m_product = nullptr;
    wxChoice* m_locale = nullptr;
    wxStaticText* m_localeNote = nullptr;
    wxButton* m_checkUpdates = nullptr;
    // The first check that succeeds is kept for the rest of the run.
    std::optional<UpdateCheckResult> m_updateResult;
    wxWeakRef<DownloadDialog> m_downloadWindow;
};
