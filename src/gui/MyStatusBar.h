// The status bar: status text, and an icon that shows whether the build thread still reports.
#pragma once

#include <wx/statusbr.h>

#include <cstdint>
#include <functional>

class wxStaticBitmap;

class MyStatusBar : public wxStatusBar {
public:
    // buildCheckInterval gives the configured interval in seconds at the time of the check.
    MyStatusBar(wxWindow* parent, std::function<int()> buildCheckInterval);

    void SetOnline(bool online);
    void CheckOnline();
    // "<N> results waiting to be sent" in a field of its own while N > 0.
    void SetOutboxCount(int count);
    int OutboxCount() const { return m_outboxCount; }

private:
    void OnSize(wxSizeEvent& event);
    void PlaceIcon();

    std::function<int()> m_buildCheckInterval;
    wxStaticBitmap* m_icon = nullptr;
    int64_t m_lastOnlineMs = 0;
    int m_outboxCount = 0;
};
