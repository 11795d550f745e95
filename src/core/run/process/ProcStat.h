// /proc/PID/stat of a process that may end at any moment.
#pragma once

#include <string>

// The whole of /proc/PID/stat, or "" when the process is gone (also when it went between the
// open and the read: the kernel then fails the read with ESRCH, which a C++ stream would throw).
std::string ReadProcStat(long pid);

// The fields after the command name ("S ppid pgrp ..."), or "" when the process is gone.
std::string ProcStatFieldsAfterName(long pid);
