// What the sender says on its own thread (Log page lines, the outbox count), shown on the loop.
// What became of each result goes to the reporter that submitted it, not through here.
#pragma once

#include <wx/event.h>

#include <string>

#include "core/delivery/ResultSender.h"

class AgentView;

class DeliveryRelay : public wxEvtHandler, public DeliveryListener {
  public:
    explicit DeliveryRelay(AgentView& view) : m_view(view) {}

    void OnDeliveryLog(const std::string& level, const std::string& text) override;
    void OnOutboxCount(int count) override;

  private:
    AgentView& m_view;
};
