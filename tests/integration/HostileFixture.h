// A build cycle against the fake build server, with test scripts in a checkout and helpers to
// look at what reached the server and what is left on disk. Shared by the hostile-server and the
// misbehaving-test suites.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CycleFixture.h"

struct HostileFixture : CycleFixture {
    nlohmann::json tests = nlohmann::json::array();
    FakeBuildServerOptions serverOptions;

    // A script in checkout/spec/<specFile>; ids count from 100 unless given.
    void AddTest(const std::string& specFile, const std::string& script, const nlohmann::json& id = nullptr) {
        std::string path = work / ("checkout/spec/" + specFile);
        std::string dir = path.substr(0, path.rfind('/'));
        if (dir.find("/checkout/spec") != std::string::npos) mkdirAll(dir);
        if (!script.empty()) testsupport::WriteFile(path, script);
        tests.push_back(
            {{"spec_file", specFile},
             {"spec_id", id.is_null() ? nlohmann::json(100 + static_cast<int>(tests.size())) : id}});
    }

    static void mkdirAll(const std::string& dir) {
        for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
            mkdir(dir.substr(0, slash).c_str(), 0777);
        mkdir(dir.c_str(), 0777);
    }

    AgentSettings ToolSettings(const std::string& tools = kFakeTools) const {
        AgentSettings s = Settings(server->Url());
        s.execution_path = tools + ":/usr/bin:/bin";
        return s;
    }

    void StartBuild(const nlohmann::json& build, const nlohmann::json& scripts = nlohmann::json::object()) {
        nlohmann::json scenario = {{"build", build}, {"tests", tests}};
        if (!scripts.empty()) scenario["scripts"] = scripts;
        server = std::make_unique<FakeBuildServer>(scenario, serverOptions);
        server->Start();
    }

    size_t Completed() const { return view.CountLog("INFO", "Get ready for next test"); }

    std::vector<nlohmann::json> ReportsFor(const std::string& specId) const {
        std::vector<nlohmann::json> found;
        for (const auto& r : server->Requests(FakeBuildServer::Report))
            for (const auto& part : r["parts"])
                if (part["name"] == "spec_id" && part["content"] == specId) found.push_back(r);
        return found;
    }

    static std::string PartText(const nlohmann::json& request, const std::string& name) {
        for (const auto& part : request["parts"])
            if (part["name"] == name) return part.value("content", "");
        return {};
    }

    // The TEST_LOAD_ERROR text of the one report for the spec; "" when there is none.
    std::string LoadErrorFor(const std::string& specId) const {
        auto reports = ReportsFor(specId);
        if (reports.size() != 1) return {};
        auto doc = nlohmann::json::parse(PartText(reports[0], "result_xml"), nullptr, false);
        return doc.is_object() && doc.contains("TEST_LOAD_ERROR") ? doc["TEST_LOAD_ERROR"].get<std::string>()
                                                                  : "";
    }

    bool LogContains(const std::string& level, const std::string& part) const {
        for (const auto& [l, text] : view.logLines)
            if (l == level && text.find(part) != std::string::npos) return true;
        return false;
    }
};

// "<testsuite tests=N .../>": a result the agent judges.
inline std::string Suite(int tests, int failures = 0) {
    return "<?xml version=\"1.0\"?>\n<testsuite name=\"s\" tests=\"" + std::to_string(tests) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"0.5\"></testsuite>\n";
}

// Shell lines for the fake pytest (tests/fixtures/tools/pytest) that write the document to $OUT.
inline std::string WritesResult(const std::string& xml, const std::string& before = "") {
    return before + "cat > \"$OUT\" <<'XML'\n" + xml + "XML\n";
}
