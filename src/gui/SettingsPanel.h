// The Settings page: shows the configuration it was built from.
#pragma once

#include <wx/panel.h>

#include <string>
#include <vector>

class wxBookCtrlEvent;
class wxNotebook;
class wxXmlResource;
struct AgentSettings;

class SettingsPanel : public wxPanel {
public:
    SettingsPanel(wxWindow* parent, wxXmlResource* resources, const AgentSettings& settings);
    // The temporary folder handed to test processes as TEMP (field, else $TEMP, else /tmp).
    const std::string& TempDirectory() const { return m_tempDirectory; }

private:
    void Fill(const AgentSettings& settings);
    void OnSettingsTabChanged(wxBookCtrlEvent& event);

    std::string m_tempDirectory;
    wxNotebook* m_tabs = nullptr;
    // Tabs whose controls have been measured again since they were first shown.
    std::vector<bool> m_tabMeasured;
};
