// The single-instance rule: agent.pid in the configuration folder, held with an exclusive flock for
// as long as the agent runs. The lock, not the number in the file, decides: a file left by a killed
// agent, or naming an unrelated process after a reboot, is simply taken over; two agents started
// together cannot both get the lock. The lock goes with the process however it ends.
#pragma once

#include <string>

struct PidFileLock {
    enum class Status { Acquired, HeldByAnother, Failed };
    Status status = Status::Failed;
    int otherPid = 0;   // HeldByAnother: the pid the holder wrote (0 when unreadable)
    std::string error;  // Failed: one line naming the file and the reason
};

// Takes the lock on the file (created 0644 when missing) and writes this process's id into it.
// The descriptor stays open, close-on-exec, until ReleasePidFile or the process's end.
PidFileLock AcquirePidFile(const std::string& pidFilePath);
PidFileLock AcquirePidFile();
// On a clean quit: removes the file while still holding the lock, then lets the lock go.
void ReleasePidFile();
// The one line that refuses a start for the result (not for Acquired).
std::string PidFileRefusal(const PidFileLock& lock, const std::string& pidFilePath);
