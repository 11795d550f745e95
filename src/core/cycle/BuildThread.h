// The worker thread that fetches the tests of the current build one at a time.
#pragma once

#include <wx/thread.h>

#include <cstdint>
#include <string>
#include <vector>

class BuildCycle;

class BuildThread : public wxThread {
public:
    explicit BuildThread(BuildCycle& cycle);

    // build_check_interval seconds × 1000, or 5000 when that lies outside 2000–30000 ms.
    static int Interval(int buildCheckIntervalSeconds);
    // The decimal spec id at the start of the last piece, in full 64-bit width; throws
    // std::invalid_argument when there is none and std::out_of_range beyond 64 bits.
    static int64_t ParseSpecId(const std::string& text);

protected:
    ExitCode Entry() override;

private:
    // True when the slot was handed on (a test began, or the build check took it over).
    bool FetchNextTest(int interval, const struct BuildAssignment& build);

    BuildCycle& m_cycle;
};
