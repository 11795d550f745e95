#include "core/config/PidFile.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "core/config/AppPaths.h"
#include "core/log/Console.h"
#include "core/config/TextFiles.h"

int GetRunningAgentPid(const std::string& path) {
    if (!FileExists(path)) return -1;
    std::string text = ReadTextFile(path);
    // strtol: leading blanks skipped, stops at the first non-digit, 0 when nothing converts.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > INT_MAX) return 0;
    if (kill(static_cast<pid_t>(value), 0) != 0 && errno == ESRCH) {
        unlink(path.c_str());
        return -1;
    }
    return static_cast<int>(value);
}

int GetRunningAgentPid() { return GetRunningAgentPid(GetPidFilePath()); }

void CreatePidFile(const std::string& path) {
    try {
        std::string pid = std::to_string(getpid());
        PrintOut("[INFO] Process Id => " + pid + " => file: " + path + "\n");
        if (!WriteTextFile(path, pid)) throw std::runtime_error("cannot write file " + path);
    } catch (const std::exception&) {
        PrintOut("warn: failed to create pid file!\n");
    }
}

void CreatePidFile() { CreatePidFile(GetPidFilePath()); }

void RemoveOwnPidFile() {
    const std::string path = GetPidFilePath();
    if (FileExists(path) &&
        std::strtol(ReadTextFile(path).c_str(), nullptr, 10) == static_cast<long>(getpid()))
        unlink(path.c_str());
}
