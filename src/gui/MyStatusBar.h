// The status bar: status text, and an icon that shows whether the build thread still reports.
#pragma once

#include <wx/statusbr.h>

#include <cstdint>
#include <functional>

class wxStaticBitmap;

class MyStatusBar : public wxStatusBar {
public:
    // heartbeatMs gives the longest pause between two reports of the server's state; the dot turns
    // grey two seconds after it.
    MyStatusBar(wxWindow* parent, std::function<int()> heartbeatMs);

    void SetOnline(bool online);
    void CheckOnline();
    // "<N> results waiting to be sent" in a field of its own while N > 0.
    void SetOutboxCount(int count);
    int OutboxCount() const { return m_outboxCount; }

private:
    void OnSize(wxSizeEvent& event);
    void PlaceIcon();

    std::function<int()> m_heartbeatMs;
    wxStaticBitmap* m_icon = nullptr;
    int64_t m_lastOnlineMs = 0;
    int m_outboxCount = 0;
};
