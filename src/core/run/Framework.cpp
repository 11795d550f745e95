#include "core/run/Framework.h"

#include <algorithm>
#include <cctype>

namespace {

std::string LowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

const Framework* ById(const std::string& id) {
    for (const Framework& f : AllFrameworks())
        if (f.id == id) return &f;
    return nullptr;
}

}  // namespace

std::map<std::string, std::string> Framework::ExtraEnvironment(const std::string& resultFile) const {
    if (!resultNameFromEnvironment) return {};
    return {{"PLAYWRIGHT_JUNIT_OUTPUT_NAME", resultFile}};
}

const std::vector<Framework>& AllFrameworks() {
    static const std::vector<Framework> table = {
        {"rspec", "RSpec", WorkingFolder::Checkout, AfterRun::None, false},
        {"cucumber", "Cucumber", WorkingFolder::ParentOfScriptDir, AfterRun::MoveFirstTestMadeXml, false},
        {"pytest", "pytest", WorkingFolder::Checkout, AfterRun::None, false},
        {"mocha", "Mocha", WorkingFolder::Checkout, AfterRun::None, false},
        {"playwright", "Playwright", WorkingFolder::ParentOfScriptDir, AfterRun::None, true},
        {"dotnet", "dotnet test", WorkingFolder::Checkout, AfterRun::None, false},
        {"ant", "Ant", WorkingFolder::Checkout, AfterRun::None, false},
    };
    return table;
}

const Framework* FrameworkForTest(const std::string& scriptPath, const std::string& syntaxFramework) {
    const std::string ext = LowerExtension(scriptPath);
    if (ext == "feature") return ById("cucumber");
    if (syntaxFramework == "playwrighttest" || ext == "ts") return ById("playwright");
    if (ext == "rb") return ById("rspec");
    if (ext == "py") return ById("pytest");
    if (ext == "js") return ById("mocha");
    if (ext == "cs") return ById("dotnet");
    if (ext == "class") return ById("ant");
    return nullptr;
}
