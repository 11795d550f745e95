// Milliseconds on the monotonic clock, for deadlines that a change of the wall clock must not move.
#pragma once

#include <chrono>

inline long long SteadyNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
