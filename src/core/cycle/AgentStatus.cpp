/*
 * Turns a state string into translated display text, with an untranslated " ..." after Prepare and
 * Executing; an unrecognised state gives an empty string.
 */
#include "core/cycle/AgentStatus.h"

#include <wx/intl.h>

std::string StatusDisplayText(const std::string& state) {
    if (state == AgentStatus::Ready) return _("Ready").utf8_string();
    if (state == AgentStatus::Prepare) return _("Prepare").utf8_string() + " ...";
    if (state == AgentStatus::Idle) return _("Idle").utf8_string();
    if (state == AgentStatus::Executing) return _("Executing test").utf8_string() + " ...";
    return {};
}
