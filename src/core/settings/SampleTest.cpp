/*
 * Picks a framework that has a built-in sample test and writes that sample to disk. The table
 * kSamples drives everything: its order is the order of preference, and its ids must match those
 * of the detectable tools. A framework is chosen either from finished detection results or by
 * running a few commands, and its id then goes to WriteSampleTest. That function secures the
 * folders first and writes the file last, stopping at the first problem; the helpers report a
 * problem as text, with empty text for success.
 */
#include "core/settings/SampleTest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "core/text/Trim.h"

namespace {

struct Sample {
    const char* frameworkId;
    const char* relativePath;  // inside the sample folder; RSpec runs from the folder above spec/
    const char* content;
};

const Sample kSamples[] = {
    {"pytest", "test_tandrel_sample.py",
     "# Written by Tandrel Agent for \"Run a sample test\": if this passes, local runs work.\n"
     "def test_the_agent_can_run_pytest():\n"
     "    assert 1 + 1 == 2\n"},
    {"rspec", "spec/tandrel_sample_spec.rb",
     "# Written by Tandrel Agent for \"Run a sample test\": if this passes, local runs work.\n"
     "RSpec.describe 'Tandrel Agent sample' do\n"
     "  it 'can run RSpec' do\n"
     "    expect(1 + 1).to eq(2)\n"
     "  end\n"
     "end\n"},
};

// Points into the static table, so the result stays valid for the life of the program; nullptr for
// an id without a sample.
const Sample* SampleFor(const std::string& id) {
    for (const Sample& sample : kSamples)
        if (id == sample.frameworkId) return &sample;
    return nullptr;
}

// A folder that is ours alone: made with 0700 when missing; an existing one must be a real
// folder (not a link) owned by this user.
std::string OwnFolder(const std::string& path) {
    // An existing folder is no failure here, but mkdir says nothing about who made it or what it
    // is, so the checks below run in both cases.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path + ": " + std::strerror(errno);
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it and report the folder it points
    // to.
    if (lstat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return path + " is not a folder of this user";
    return std::string();
}

std::string WriteNew(const std::string& path, const std::string& content) {
    // O_TRUNC replaces the sample of an earlier run. O_NOFOLLOW refuses a link only as the last
    // part of the path, so the folders above must have passed OwnFolder before.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return path + ": " + std::strerror(errno);
    size_t written = 0;
    // write may take only part of the data, so the loop goes on from what was written; an
    // interrupted call is simply repeated.
    while (written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is put into text before close, which may change errno.
            const std::string why = path + ": " + std::strerror(errno);
            close(fd);
            return why;
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (close(fd) != 0) return path + ": " + std::strerror(errno);
    return std::string();
}

}  // namespace

const std::vector<std::string>& SampleFrameworkIds() {
    // Built from the table on the first call, so a new row in kSamples is offered without a change
    // here.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (const Sample& sample : kSamples) out.push_back(sample.frameworkId);
        return out;
    }();
    return ids;
}

std::string SampleFrameworkFrom(const std::vector<ToolDetectionResult>& detected) {
    const auto& tools = DetectableTools();
    // Samples are the outer loop, so pytest wins over RSpec wherever the two stand in the tool
    // list. The second bound on i copes with a result list shorter than the tool list.
    for (const std::string& id : SampleFrameworkIds())
        for (size_t i = 0; i < tools.size() && i < detected.size(); ++i)
            if (tools[i].id == id && detected[i].state == ToolState::Found) return id;
    return std::string();
}

std::string FindSampleFramework(const CommandRunner& run) {
    for (const std::string& id : SampleFrameworkIds()) {
        // InfoOf throws for an unknown id, so each row of kSamples needs a detectable tool with
        // the same id.
        const ToolInfo& tool = InfoOf(id);
        // No output from `which` means the program is not on the PATH, and its version command is
        // not tried.
        if (Trim(run("which " + tool.program).output, " \t\r\n").empty()) continue;
        const std::string command = tool.throughShell ? ShellWrapped(tool.versionCommand) : tool.versionCommand;
        if (run(command).exitCode == 0) return id;
    }
    return std::string();
}

WrittenSample WriteSampleTest(const std::string& frameworkId, const std::string& tempFolder) {
    WrittenSample written;
    const Sample* sample = SampleFor(frameworkId);
    if (!sample) {
        written.error = "no sample test for " + frameworkId;
        return written;
    }
    // Without its trailing slashes "/tmp/" gives "/tmp/tandrel-sample-test-1000" for user 1000;
    // the user id keeps the folders of several users apart in a shared temporary folder.
    std::string folder = tempFolder.empty() ? std::string("/tmp") : tempFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += "/tandrel-sample-test-" + std::to_string(getuid());
    std::string problem = OwnFolder(folder);
    const std::string relative = sample->relativePath;
    const size_t slash = relative.find('/');
    // Makes just the first folder of the relative path: "spec" for RSpec, none for pytest. A
    // sample nested deeper would need its inner folders made here too.
    if (problem.empty() && slash != std::string::npos) problem = OwnFolder(folder + "/" + relative.substr(0, slash));
    const std::string path = folder + "/" + relative;
    if (problem.empty()) problem = WriteNew(path, sample->content);
    if (!problem.empty()) {
        written.error = problem;
        return written;
    }
    written.path = path;
    return written;
}
