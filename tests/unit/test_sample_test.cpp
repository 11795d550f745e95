// "Run a sample test": which framework gets the sample, and where and how it is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/settings/SampleTest.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Builds what a Detect would return: one result per entry of DetectableTools(), matched by index,
// so the order must stay the same. Tools not named keep the default state, and an id that is not
// in the table changes nothing. An id in both lists ends as Unrecognised, since that loop runs
// last.
std::vector<ToolDetectionResult> Detected(const std::vector<std::string>& foundIds,
                                          const std::vector<std::string>& unrecognisedIds = {}) {
    std::vector<ToolDetectionResult> results(DetectableTools().size());
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string& id = DetectableTools()[i].id;
        for (const std::string& found : foundIds)
            if (id == found) results[i].state = ToolState::Found;
        for (const std::string& odd : unrecognisedIds)
            if (id == odd) results[i].state = ToolState::Unrecognised;
    }
    return results;
}

// The preference is fixed: with both found, pytest wins although the row names rspec first. Only
// the state Found counts. The last row passes an empty vector, not one full of tools not found, so
// the choice must not index results by tool without looking at the size.
TEST(SampleTest, TheFrameworkAfterADetect) {
    const struct {
        const char* name;
        std::vector<ToolDetectionResult> detected;
        std::string want;
    } rows[] = {
        {"both: pytest first", Detected({"rspec", "pytest"}), "pytest"},
        {"RSpec only", Detected({"rspec", "cucumber"}), "rspec"},
        {"pytest only", Detected({"pytest", "git"}), "pytest"},
        {"other frameworks only", Detected({"cucumber", "mocha", "git"}), ""},
        {"an unreadable version is not a find", Detected({}, {"pytest", "rspec"}), ""},
        {"no Detect yet", {}, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(SampleFrameworkFrom(row.detected), row.want) << row.name;
}

// The quick look without a Detect: `which` must find the program and its version command must
// succeed (a pytest on the PATH of a Python without the module fails its --version).
TEST(SampleTest, TheFrameworkWithoutADetect) {
    // These are the exact texts the fake runner is keyed by. FindSampleFramework has to wrap the
    // version command in the same way, or the lookup misses and the tool seems absent.
    const std::string pytestVersion = ShellWrapped(InfoOf("pytest").versionCommand);
    const std::string rspecVersion = ShellWrapped(InfoOf("rspec").versionCommand);
    const struct {
        const char* name;
        // A plain string stands for a command that succeeded with that output; a failure needs an
        // explicit exit code, as in the broken pytest row.
        std::map<std::string, CapturedCommand> answers;  // missing: not found, exit 127
        std::string want;
    } rows[] = {
        {"pytest answers", {{"which pytest", "/usr/bin/pytest\n"}, {pytestVersion, "pytest 8.0\n"}}, "pytest"},
        {"pytest broken, RSpec answers",
         {{"which pytest", "/usr/bin/pytest\n"},
          {pytestVersion, CapturedCommand("No module named pytest\n", 1)},
          {"which rspec", "/usr/bin/rspec\n"},
          {rspecVersion, "RSpec 3.12\n"}},
         "rspec"},
        {"found by neither", {{pytestVersion, "pytest 8.0\n"}, {rspecVersion, "RSpec 3.12\n"}}, ""},
        {"nothing at all", {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> asked;
        // Stands in for the shell: it records each command, then answers from the row. An unknown
        // command gives a bare line break with exit 127, so output that is not empty is no proof
        // of a find. In the "found by neither" row the version commands would succeed, but `which`
        // fails, and that alone rules both out.
        const std::string found = FindSampleFramework([&](const std::string& command) {
            asked.push_back(command);
            auto it = row.answers.find(command);
            return it == row.answers.end() ? CapturedCommand("\n", 127) : it->second;
        });
        EXPECT_EQ(found, row.want);
        for (const std::string& command : asked)
            EXPECT_TRUE(command.rfind("which ", 0) == 0 || command == pytestVersion || command == rspecVersion)
                << "only the two frameworks are asked: " << command;
    }
}

TEST(SampleTest, WritesARunnableSampleInAFolderOfThisUsersOwn) {
    TempDir temp;
    // The user id is part of the name, so two users sharing one temporary folder get separate
    // sample folders.
    const std::string folder = temp / ("tandrel-sample-test-" + std::to_string(getuid()));
    const struct {
        const char* framework;
        std::string path;
        const char* mustHold;
    } rows[] = {
        {"pytest", folder + "/test_tandrel_sample.py", "def test_"},
        {"rspec", folder + "/spec/tandrel_sample_spec.rb", "RSpec.describe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.framework);
        // Passed with a trailing slash here and without one in the second call below; both must
        // give the same path, with no doubled slash.
        const WrittenSample written = WriteSampleTest(row.framework, temp.path() + "/");
        EXPECT_EQ(written.error, "");
        EXPECT_EQ(written.path, row.path);
        EXPECT_NE(ReadFile(row.path).find(row.mustHold), std::string::npos) << ReadFile(row.path);
        // Written afresh: a file changed since is put back.
        testsupport::WriteFile(row.path, "changed");
        EXPECT_EQ(WriteSampleTest(row.framework, temp.path()).path, row.path);
        EXPECT_NE(ReadFile(row.path).find(row.mustHold), std::string::npos);
    }
    // Both frameworks write under the same folder, so one look after the loop covers them. The
    // mask drops the file type bits, leaving 0700: access for the owner alone.
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(WriteSampleTest("cucumber", temp.path()).path, "") << "no sample for other frameworks";
}

// The link leads to an existing folder this user can write to, so following it would succeed. The
// refusal therefore has to come from noticing the link itself, and the error must name the folder.
TEST(SampleTest, RefusesAFolderPutInItsPlace) {
    TempDir temp, elsewhere;
    const std::string folder = temp / ("tandrel-sample-test-" + std::to_string(getuid()));
    ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0);
    const WrittenSample linked = WriteSampleTest("pytest", temp.path());
    EXPECT_EQ(linked.path, "");
    EXPECT_NE(linked.error.find(folder), std::string::npos) << linked.error;
    EXPECT_EQ(ReadFile(elsewhere / "test_tandrel_sample.py"), "") << "nothing written through the link";

    // A base folder that does not exist is an error too, reported through the error text with an
    // empty path.
    const WrittenSample missing = WriteSampleTest("pytest", temp / "no/such/folder");
    EXPECT_EQ(missing.path, "");
    EXPECT_FALSE(missing.error.empty());
}

}  // namespace
