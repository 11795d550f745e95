// The application object: language, single-instance check, resources, the main window.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

#include <memory>

class MainFrame;
class StopSignalWatcher;
class VirtualDisplay;

class TandrelApp : public wxApp {
public:
    TandrelApp();
    ~TandrelApp() override;

    bool OnInit() override;
    int OnExit() override;
    bool OnExceptionInMainLoop() override;
    void OnUnhandledException() override;

    MainFrame* Frame() const { return m_frame; }

private:
    void OnQueryEndSession(wxCloseEvent& event);
    void OnEndSession(wxCloseEvent& event);
    void StartVirtualDisplay();
    bool StartStatusEndpoint();
    bool RefuseStart();

    std::unique_ptr<wxLocale> m_locale;
    MainFrame* m_frame = nullptr;
    std::unique_ptr<StopSignalWatcher> m_stopSignals;
    // Started when the command line or the configuration asks for it; outlives the window's cycle.
    std::unique_ptr<VirtualDisplay> m_display;
    bool m_ownsPidFile = false;

    wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(TandrelApp);
