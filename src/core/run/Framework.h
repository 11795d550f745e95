// Which framework runs a build test, and what that framework needs around its command.
#pragma once

#include <map>
#include <string>
#include <vector>

enum class WorkingFolder { Checkout, ParentOfScriptDir };
enum class AfterRun { None, MoveFirstTestMadeXml };

struct Framework {
    std::string id;
    std::string displayName;
    WorkingFolder workingFolder = WorkingFolder::Checkout;
    AfterRun afterRun = AfterRun::None;
    bool resultNameFromEnvironment = false;  // the result path goes in PLAYWRIGHT_JUNIT_OUTPUT_NAME

    std::map<std::string, std::string> ExtraEnvironment(const std::string& resultFile) const;
};

const std::vector<Framework>& AllFrameworks();
// nullptr: not supported.
const Framework* FrameworkForTest(const std::string& scriptPath, const std::string& syntaxFramework);
