// The tests this agent has been handed and not yet seen to safety, one file each in
// <configuration folder>/running/. A record is written (temporary file, fsync, rename, folder
// fsync) before anything of its test starts and removed once the test's result is safe: accepted
// by the server, or kept in the outbox. A record still there at start-up whose agent is gone
// tells of a test the server would otherwise wait for for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct JobRecord {
    std::string serverUrl;  // the server that handed the test out, as configured then
    std::string agentName;
    std::string browser;
    int64_t buildId = 0;
    int64_t specId = 0;
    std::string specFile;
    long agentPid = 0;
    unsigned long long agentStartTicks = 0;  // the agent's start in ticks since boot: pids get reused
    long testGroup = 0;                      // the test's process group, 0 before it started
    unsigned long long groupLeaderStart = 0;
    int64_t startedWallMs = 0;  // for people: "started <local time>"

    std::string Encode() const;
    // False (with why) for anything but a whole record of this format.
    static bool Decode(const std::string& text, JobRecord& record, std::string& why);
};

class JobJournal {
  public:
    explicit JobJournal(std::string folder);
    const std::string& Folder() const { return m_folder; }
    std::string DamagedFolder() const { return m_folder + "/damaged"; }

    // Writes the record durably; its path, or "" with the reason in `error`.
    std::string Write(const JobRecord& record, std::string& error) const;
    // Replaces the record at `path` (the test's group is known now).
    bool Rewrite(const std::string& path, const JobRecord& record, std::string& error) const;
    void Remove(const std::string& path) const;

    struct Left {
        std::string path;
        JobRecord record;
    };
    // Records left by agents that are no longer running (this process's own, from before an
    // exec, included). A record that cannot be read is moved to running/damaged and named
    // through `warn`; the agent carries on.
    std::vector<Left> RecordsOfDeadAgents(const std::function<void(const std::string&)>& warn) const;

    // Whether the agent that wrote the record still runs.
    static bool AgentAlive(const JobRecord& record);
    // This process, as records name it.
    static void DescribeThisAgent(JobRecord& record);

  private:
    std::string m_folder;
};
