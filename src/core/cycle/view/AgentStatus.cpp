/*
 * Turns agent states into translated status-bar words; a posted text takes precedence over the
 * agent's own state.
 */
#include "core/cycle/view/AgentStatus.h"

#include <wx/intl.h>

std::string StatusDisplayText(const std::string& state) {
    if (state == AgentStatus::Ready) return _("Ready").utf8_string();
    if (state == AgentStatus::Prepare) return _("Prepare").utf8_string() + " ...";
    if (state == AgentStatus::Idle) return _("Idle").utf8_string();
    if (state == AgentStatus::Executing) return _("Executing test").utf8_string() + " ...";
    return {};
}

std::string StatusBarText(bool started, const std::string& state, const std::string& text) {
    if (!text.empty()) {
        std::string display = StatusDisplayText(text);
        // An empty display text means the posted text is no state, so it is shown unchanged.
        return display.empty() ? text : display;
    }
    if (started) return StatusDisplayText(state);
    return _("Stopped").utf8_string();
}
