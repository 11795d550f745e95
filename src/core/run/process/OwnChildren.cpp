#include "core/run/process/OwnChildren.h"

#include <sys/wait.h>

#include <cerrno>

bool HasNoChildProcess() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child's status to whoever reaps it (wx, for the children it
    // started); __WALL counts children of every kind and of every thread of the agent.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
}
