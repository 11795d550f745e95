/*
 * Starts from the process environment on each call, so one application's variables never reach the
 * next, and overlays the test display if one is supplied.
 */
#include "core/cycle/jobs/TestEnvironment.h"

ExecutionEnv TestEnvironment::For(const std::string& appName, const BuildAssignment& build,
                                  const AgentSettings& settings) const {
    std::map<std::string, std::string> processEnv = CurrentProcessEnvironment();
    if (m_testDisplay) UseTestDisplay(processEnv, m_testDisplay());
    return BuildExecutionEnv(settings, build, appName, TempDirectoryFor(settings), processEnv);
}
