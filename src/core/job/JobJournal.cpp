/*
 * Stores running-test records as JSON files and picks out those whose agent is gone.
 * DescribeThisAgent stamps a record with the process identity, Write encodes it and returns a
 * path, and that path is the handle for a later Rewrite or Remove. RecordsOfDeadAgents goes the
 * other way: it lists the folder, decodes what it finds and asks AgentAlive about the stored
 * identity. The object holds just the folder name, so all state lives on disk and outlasts the
 * process.
 */
#include "core/job/JobJournal.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/config/AtomicFile.h"
#include "core/config/TextFiles.h"
#include "core/run/process/ProcessGroup.h"

namespace {

constexpr const char* kFormat = "tandrel-running-test-1";
// A record is a few hundred bytes; anything much larger is not one.
constexpr off_t kMaxRecordBytes = 64 * 1024;

// Makes one level only, so the parent must exist; a folder already there counts as success.
bool EnsureFolder(const std::string& folder, std::string& error) {
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
}

// Build 12, spec 34 and pid 567 give "12-34-567.json". The pid keeps agents that share the folder
// from overwriting each other's records.
std::string RecordName(const JobRecord& record) {
    return std::to_string(record.buildId) + "-" + std::to_string(record.specId) + "-" +
           std::to_string(record.agentPid) + ".json";
}

}  // namespace

std::string JobRecord::Encode() const {
    nlohmann::json j = {
        {"format", kFormat},
        {"server_url", serverUrl},
        {"agent_name", agentName},
        {"browser", browser},
        {"build_id", buildId},
        {"spec_id", specId},
        {"spec_file", specFile},
        {"agent_pid", agentPid},
        {"agent_start_ticks", agentStartTicks},
        {"test_group", testGroup},
        {"group_leader_start", groupLeaderStart},
        {"started_ms", startedWallMs},
    };
    // With the replace handler, bytes that are not valid UTF-8 (in a file name, say) become
    // U+FFFD; the default handler would throw and no record would be written.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool JobRecord::Decode(const std::string& text, JobRecord& record, std::string& why) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "not a JSON object";
        return false;
    }
    if (j.value("format", std::string()) != kFormat) {
        why = "not a record of a running test";
        return false;
    }
    try {
        // Filled on the side and moved out at the end, so the caller's record stays untouched when
        // decoding fails.
        JobRecord r;
        // Fields read with at() are required and throw when absent; those read with value() fall
        // back to a default, though a wrong type still throws. Both end in the catch below.
        r.serverUrl = j.at("server_url").get<std::string>();
        r.agentName = j.at("agent_name").get<std::string>();
        r.browser = j.value("browser", std::string());
        r.buildId = j.at("build_id").get<int64_t>();
        r.specId = j.at("spec_id").get<int64_t>();
        r.specFile = j.at("spec_file").get<std::string>();
        r.agentPid = j.at("agent_pid").get<long>();
        r.agentStartTicks = j.value("agent_start_ticks", 0ULL);
        r.testGroup = j.value("test_group", 0L);
        r.groupLeaderStart = j.value("group_leader_start", 0ULL);
        r.startedWallMs = j.value("started_ms", int64_t{0});
        if (r.serverUrl.empty() || r.buildId <= 0 || r.agentPid <= 0) {
            why = "server, build or agent missing";
            return false;
        }
        record = std::move(r);
        return true;
    } catch (const std::exception& e) {
        why = std::string("field missing or of the wrong type (") + e.what() + ")";
        return false;
    }
}

JobJournal::JobJournal(std::string folder) : m_folder(std::move(folder)) {}

std::string JobJournal::Write(const JobRecord& record, std::string& error) const {
    if (!EnsureFolder(m_folder, error)) return std::string();
    const std::string path = m_folder + "/" + RecordName(record);
    return Rewrite(path, record, error) ? path : std::string();
}

bool JobJournal::Rewrite(const std::string& path, const JobRecord& record, std::string& error) const {
    return WriteFileAtomically(path, record.Encode(), 0600, error);
}

// An empty path, which is what a failed Write returns, is ignored, so callers need not check
// first.
void JobJournal::Remove(const std::string& path) const {
    if (!path.empty()) unlink(path.c_str());
}

void JobJournal::DescribeThisAgent(JobRecord& record) {
    record.agentPid = static_cast<long>(getpid());
    record.agentStartTicks = ProcessStartTime(getpid());
}

bool JobJournal::AgentAlive(const JobRecord& record) {
    // This process wrote it before it exec'd itself or in an earlier life of its pid: it is not
    // running that test now, whatever the pid says.
    if (record.agentPid == static_cast<long>(getpid())) return false;
    // Signal 0 delivers nothing and only probes the pid. Just ESRCH proves it gone: EPERM means a
    // process exists under another user, so the start time has to decide.
    if (kill(static_cast<pid_t>(record.agentPid), 0) != 0 && errno == ESRCH) return false;
    // A record with start 5000 whose pid now belongs to a process started at 9000 counts as dead.
    // A recorded start of 0, Decode's default, leaves the pid alone to decide.
    const unsigned long long started = ProcessStartTime(record.agentPid);
    if (started == 0) return false;  // gone meanwhile
    // Another process has the pid now (a reboot, or pids wrapped round).
    return record.agentStartTicks == 0 || started == record.agentStartTicks;
}

std::vector<JobJournal::Left> JobJournal::RecordsOfDeadAgents(
    const std::function<void(const std::string&)>& warn) const {
    std::vector<Left> left;
    DIR* dir = opendir(m_folder.c_str());
    // A folder that does not exist yet simply means no records.
    if (!dir) return left;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    }
    closedir(dir);
    // Names are gathered before any file is handled because the loop below renames entries of this
    // same folder. The order is textual, so "10-..." comes before "9-...".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = m_folder + "/" + name;
        struct stat info;
        // lstat does not follow links, so a symbolic link is passed over like a directory, without
        // a warning.
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        JobRecord record;
        std::string why;
        // Checked before reading, so an oversized file is not loaded into memory; exactly 65536
        // bytes still passes.
        if (info.st_size > kMaxRecordBytes) {
            why = "larger than a record can be";
        } else if (JobRecord::Decode(ReadTextFile(path), record, why)) {
            if (!AgentAlive(record)) left.push_back({path, record});
            continue;
        }
        std::string error;
        const std::string damaged = DamagedFolder();
        // The rename is tried only once the folder exists. A file left in place is met again, and
        // warned about again, at the next scan.
        const bool moved = EnsureFolder(damaged, error) && std::rename(path.c_str(), (damaged + "/" + name).c_str()) == 0;
        warn("The record of a running test " + name + " cannot be read (" + why + ")" +
             (moved ? "; moved to running/damaged" : "; left in place"));
    }
    return left;
}
