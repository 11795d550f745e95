/*
 * Draws the status text, a connection icon and, while results are queued, a counter. SetOnline
 * stamps the time of the last good report, and CheckOnline compares that stamp with the heartbeat
 * to turn the icon off. The icon is a child window laid over field 1, so PlaceIcon has to run
 * again after a resize or a change of the fields.
 */
#include "gui/MyStatusBar.h"

#include <wx/intl.h>
#include <wx/statbmp.h>

#include "core/config/AppPaths.h"
#include "core/run/clock/SteadyClock.h"

namespace {
wxBitmap LoadIcon(const char* name) {
    return wxBitmap(wxString::FromUTF8(GetResourcePath(name)), wxBITMAP_TYPE_PNG);
}
}  // namespace

MyStatusBar::MyStatusBar(wxWindow* parent, std::function<int()> heartbeatMs)
    : wxStatusBar(parent, wxID_ANY, wxSTB_DEFAULT_STYLE, "statusBar"),
      m_heartbeatMs(std::move(heartbeatMs)) {
    const int widths[] = {-1, 20, 20};
    SetFieldsCount(3, widths);
    m_icon = new wxStaticBitmap(this, wxID_ANY, LoadIcon("status-offline.png"));
    SetOnline(false);
    Bind(wxEVT_SIZE, &MyStatusBar::OnSize, this);
    PlaceIcon();
}

void MyStatusBar::SetOnline(bool online) {
    m_icon->SetBitmap(LoadIcon(online ? "status-online.png" : "status-offline.png"));
    if (online) m_lastOnlineMs = SteadyNowMs();
}

void MyStatusBar::CheckOnline() {
    // Monotonic: a clock step must not turn the indicator off while answers keep coming.
    int64_t elapsed = SteadyNowMs() - m_lastOnlineMs;
    // With a heartbeat of 5000 ms the icon stays on at 7000 ms elapsed and goes off at 7001.
    // Widening before the addition keeps a huge heartbeat from overflowing int.
    if (elapsed > static_cast<int64_t>(m_heartbeatMs()) + 2000) SetOnline(false);
}

void MyStatusBar::OnSize(wxSizeEvent& event) {
    PlaceIcon();
    event.Skip();
}

void MyStatusBar::PlaceIcon() {
    wxRect rect;
    if (!m_icon || !GetFieldRect(1, rect)) return;
    m_icon->SetSize(rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2);
}

void MyStatusBar::SetOutboxCount(int count) {
    // The count starts at 0, so a first call with 0 leaves the constructor's three fields alone.
    if (count == m_outboxCount) return;
    m_outboxCount = count;
    if (count <= 0) {
        const int widths[] = {-1, 20, 20};
        SetFieldsCount(3, widths);
    } else {
        const wxString text = wxString::Format(
            wxPLURAL("%d result waiting to be sent", "%d results waiting to be sent", count), count);
        // The field is sized from the translated text, because its length varies with language and
        // count.
        const int widths[] = {-1, 20, 20, GetTextExtent(text).GetWidth() + 24};
        SetFieldsCount(4, widths);
        SetStatusText(text, 3);
    }
    PlaceIcon();
}
