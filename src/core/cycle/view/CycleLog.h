// The cycle's lines for people, made in one place: the Log page, the activity log, and the
// console trace the window's program has always printed beside each Log page line. Event loop
// thread only.
#pragma once

#include <cstdint>
#include <string>

class AgentView;

class CycleLog {
  public:
    explicit CycleLog(AgentView& view);

    // A Log page line ("[ WARN]: text" gives level WARN).
    void Tagged(const std::string& taggedLine);
    void Line(const std::string& level, const std::string& text);
    // The same, written to the activity log too.
    void Both(const std::string& level, const std::string& text);
    // A Log page line whose words another line of the same event says for people already.
    void Detail(const std::string& level, const std::string& text);
    // A build this agent does not take, said once per build.
    void NotTaken(int64_t buildId, const std::string& text);
    // A runner's line: its own activity-log line is written already; only warnings are traced.
    void RunLine(const std::string& level, const std::string& text);

  private:
    AgentView& m_view;
};
