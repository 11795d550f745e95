// What the sender says on its own thread (Log page lines, the outbox count), shown on the loop.
// What became of each result goes to the reporter that submitted it, not through here; the lines
// are queued on the reporter's own queue, so the loop sees them in the order the sender said
// them, before the outcome that followed them.
#pragma once

#include <wx/event.h>

#include <string>

#include "core/delivery/ResultSender.h"

class AgentView;

class DeliveryRelay : public wxEvtHandler, public DeliveryListener {
  public:
    explicit DeliveryRelay(AgentView& view) : m_view(view) {}

    // Before the sender starts; `queue` outlives the sender's thread.
    void QueueOn(wxEvtHandler& queue) { m_queue = &queue; }

    void OnDeliveryLog(const std::string& level, const std::string& text) override;
    void OnOutboxCount(int count) override;

  private:
    AgentView& m_view;
    wxEvtHandler* m_queue = this;
};
