#include "AgentProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace bench {

AgentProcess::AgentProcess(const std::string& program, const std::string& configDir,
                           const std::string& outputPrefix, const std::vector<std::string>& args) {
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("cannot start " + program);
    if (m_pid == 0) {
        // A benchmark ignores SIGPIPE (and a shell may have ignored SIGINT); the agent and its
        // tests must start as they would from a desktop session.
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT}) signal(sig, SIG_DFL);
        setenv("TANDREL_AGENT_CONFIG_DIR", configDir.c_str(), 1);
        // The Xvfb wrapper turns GL off for everything it runs; the agent must do that for its
        // own process, so the figures are measured without the wrapper's help.
        unsetenv("GDK_GL");
        if (!std::freopen((outputPrefix + ".out").c_str(), "w", stdout) ||
            !std::freopen((outputPrefix + ".err").c_str(), "w", stderr))
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        std::perror("exec");
        _exit(127);
    }
}

bool AgentProcess::Running() {
    if (m_pid <= 0) return false;
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void AgentProcess::Stop() {
    if (!Running()) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

}  // namespace bench
