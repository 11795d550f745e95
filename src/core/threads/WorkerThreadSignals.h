// Worker threads leave process signals to the event loop's thread. A child's end (SIGCHLD) that
// the kernel hands to a worker is not seen where the toolkit waits for it, and the loop would
// never learn that a test ended; stop signals belong to the loop as well.
#pragma once

#include <pthread.h>
#include <signal.h>

// Call first thing in a worker thread. Threads it starts inherit the mask.
inline void LeaveSignalsToTheLoop() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}
