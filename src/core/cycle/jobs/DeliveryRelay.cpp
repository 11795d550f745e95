/*
 * Queues the sender's reports for the view, capturing values because the calls run later; the
 * outbox metric is set immediately.
 */
#include "core/cycle/jobs/DeliveryRelay.h"

#include "core/cycle/view/AgentView.h"
#include "core/status/AgentMetrics.h"

void DeliveryRelay::OnDeliveryLog(const std::string& level, const std::string& text) {
    m_queue->CallAfter([this, level, text] { m_view.AppendLog(level, text); });
}

void DeliveryRelay::OnOutboxCount(int count) {
    AgentMetrics::Global().SetOutboxPending(count);
    m_queue->CallAfter([this, count] { m_view.SetOutboxCount(count); });
}
