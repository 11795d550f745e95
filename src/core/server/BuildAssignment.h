// The agent's copy of a build handed out by the server. A plain value: copied, never shared.
#pragma once

#include <cstdint>
#include <string>

struct BuildAssignment {
    int64_t build_id = 0;  // > 0: a real build (read in full width, never wrapped)
    std::string mode = "functional_testing";
    std::string app_name;
    std::string test_syntax_framework = "RSpec";
    std::string agent_work_dir;  // checkout folder; from the server possibly several candidates split by ';'
    std::string ui_tests_dir;    // test folder, relative to agent_work_dir until the build is started
    int32_t agents_count = 0;
    int32_t load_repeat_times_within_test = 1;
    std::string load_server_url;
};
