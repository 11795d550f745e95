// Whether this machine can take a build the server offers: its checkout (the first of the
// server's candidates that exists) and the test folder inside it must be here. A build that
// cannot be taken is said once per build and missing folder, not at every poll: the described
// warning, and a line that names the folder and what to do about it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/server/BuildAssignment.h"

class BuildOffer {
  public:
    // Where a refusal is said; any thread (the build-check thread calls).
    struct Channels {
        // A Log page line whose words another line of the same refusal repeats for people.
        std::function<void(const std::string& level, const std::string& text)> logDetail;
        // The refusal itself: Log page, and one console line.
        std::function<void(int64_t buildId, const std::string& text)> notTaken;
    };

    explicit BuildOffer(Channels channels);

    // The build with agent_work_dir the checkout found and ui_tests_dir the full test folder;
    // nothing when either is missing here. `state` is the agent state, for the trace line.
    // Build-check thread only.
    std::optional<BuildAssignment> Resolve(BuildAssignment build, const std::string& state);

    // "Build 7 of application "shop" is not taken: ..." for a missing checkout (`checkout`) or test
    // folder, translated.
    static std::string NotTakenText(const BuildAssignment& build, bool checkout, const std::string& folder);

  private:
    // False for a build and folder already said.
    bool FirstTime(int64_t buildId, const std::string& folder);
    void Refuse(const BuildAssignment& build, bool checkout, const std::string& folder,
                const std::string& trace);

    Channels m_channels;
    int64_t m_refusedBuild = 0;
    std::string m_refusedFolder;
};
