// The agent program as a child of a benchmark, started as from a desktop session, its standard
// output and error in files; stopped (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class AgentProcess {
  public:
    AgentProcess(const std::string& program, const std::string& configDir, const std::string& outputPrefix,
                 const std::vector<std::string>& args = {});
    ~AgentProcess() { Stop(); }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running();
    void Stop();

  private:
    pid_t m_pid = -1;
};

}  // namespace bench
