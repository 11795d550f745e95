/*
 * Sends each line to the view and, except for RunLine's lines of levels other than WARN, to the
 * console trace first. Tagged splits off the level and, like Both, ends in Line.
 */
#include "core/cycle/view/CycleLog.h"

#include <wx/log.h>

#include "core/cycle/view/AgentView.h"
#include "core/log/ActivityLog.h"
#include "core/log/Console.h"

namespace {

void Trace(const std::string& level, const std::string& text) { PrintTrace("|" + level + "|" + text + "\n"); }

}  // namespace

CycleLog::CycleLog(AgentView& view) : m_view(view) {}

void CycleLog::Tagged(const std::string& taggedLine) {
    auto [level, text] = SplitTaggedLogLine(taggedLine);
    Line(level, text);
}

void CycleLog::Line(const std::string& level, const std::string& text) {
    Trace(level, text);
    m_view.AppendLog(level, text);
}

void CycleLog::Both(const std::string& level, const std::string& text) {
    // The texts go in as arguments, not as the format, so a percent sign in them is printed as it
    // stands.
    wxLogMessage("[%s] %s", wxString::FromUTF8(level), wxString::FromUTF8(text));
    Line(level, text);
}

void CycleLog::Detail(const std::string& level, const std::string& text) {
    Trace(level, text);
    m_view.AppendLogDetail(level, text);
}

void CycleLog::NotTaken(int64_t buildId, const std::string& text) {
    Trace("WARN", text);
    m_view.BuildNotTaken(buildId, text);
}

void CycleLog::RunLine(const std::string& level, const std::string& text) {
    if (level == "WARN") Trace(level, text);
    m_view.AppendLog(level, text);
}
