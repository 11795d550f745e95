// The pid file that keeps a second agent from starting on the same configuration folder.
#pragma once

#include <string>

// -1: no pid file (or a stale one, which is removed); 0: unreadable or below 1; else the pid
// of a living process (one we may not signal counts as living).
int GetRunningAgentPid(const std::string& pidFilePath);
int GetRunningAgentPid();
// Writes the current pid; prints the "[INFO] Process Id" line, or the warning on failure.
void CreatePidFile(const std::string& pidFilePath);
void CreatePidFile();
// A clean quit leaves no pid file behind; a file that names another process is not ours.
void RemoveOwnPidFile();
