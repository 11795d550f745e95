/*
 * Prepares one build at a time: Prepare starts the pre-build commands and its completion callback
 * either moves on to a newer build or shows Ready.
 */
#include "core/cycle/offer/BuildPreparation.h"

#include <wx/intl.h>

#include "core/cycle/view/AgentView.h"
#include "core/cycle/CycleState.h"
#include "core/cycle/jobs/TestEnvironment.h"
#include "core/run/PreBuildRunner.h"

void BuildPreparation::Prepare(int64_t buildId) {
    const CycleSnapshot snap = m_needs.state.Snapshot();
    // Both state and id must match, so a late call cannot clear the list of another build.
    if (snap.state != AgentState::Prepare || snap.build.build_id != buildId) return;
    m_needs.view.ClearStats();
    m_needs.view.SetBuild(buildId);
    const AgentSettings settings = m_needs.settings();
    m_needs.preBuild.RunForBuild(
        settings, snap.build, m_needs.environment.For("", snap.build, settings), [this, buildId] {
            m_needs.guarded([&] {
                // A returned build replaces this one, so preparation starts over with its id and
                // Ready is not shown in between.
                if (std::optional<BuildAssignment> next = m_needs.state.BuildPrepared(buildId)) {
                    Prepare(next->build_id);
                    return;
                }
                if (m_needs.state.Snapshot().build.build_id != buildId) return;
                m_needs.view.SetStatusText(_("Ready").utf8_string());
                m_needs.view.SetBuild(buildId);
            });
        });
}
