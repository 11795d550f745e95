#include "core/settings/ToolDetection.h"

#include <stdexcept>

#include "core/config/AppPaths.h"
#include "core/run/Framework.h"
#include "core/server/BuildAssignment.h"
#include "core/run/process/ChildProcess.h"
#include "core/run/process/SyncCommand.h"
#include "core/text/Trim.h"

namespace {

const char* const kWhiteSpace = " \t\r\n\v\f";

std::string RemoveAll(std::string text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at))
        text.erase(at, word.size());
    return text;
}

std::string BeforeFirstSpace(const std::string& text) { return text.substr(0, text.find(' ')); }

// Tools print UTF-8; lengths and positions count characters, so a multi-byte character (or a
// stray byte that is not valid UTF-8) counts once.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t CharCount(const std::string& text) {
    size_t count = 0;
    for (char c : text)
        if (!IsContinuationByte(c)) ++count;
    return count;
}

size_t ByteOffsetOfChar(const std::string& text, size_t chars) {
    size_t i = 0;
    while (i < text.size()) {
        if (!IsContinuationByte(text[i])) {
            if (chars == 0) return i;
            --chars;
        }
        ++i;
    }
    return text.size();
}

// The characters [from, from + count), cut short at the end of the text.
std::string Slice(const std::string& text, size_t from, size_t count) {
    size_t begin = ByteOffsetOfChar(text, from);
    size_t end = begin + ByteOffsetOfChar(text.substr(begin), count);
    return text.substr(begin, end - begin);
}

std::string NumericOr(const std::string& version, const ToolInfo& tool) {
    return IsNumericVersion(version) ? version : tool.unrecognised;
}

// The rows that read a version only from output of at least minChars characters.
std::string SliceVersion(const ToolInfo& tool, const std::string& output) {
    if (CharCount(output) < tool.minChars) return tool.unrecognised;
    return NumericOr(Slice(output, tool.from, tool.count), tool);
}

std::string DriverVersion(const ToolInfo& tool, const std::string& output) {
    if (CharCount(output) < tool.minChars) return tool.unrecognised;
    std::string text = output;
    for (const std::string& name : tool.markers) text = RemoveAll(text, name);
    return NumericOr(BeforeFirstSpace(TrimLeft(text)), tool);
}

std::string LineHolding(const std::string& output, size_t at) {
    const size_t lineStart = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
    const size_t lineEnd = output.find('\n', at);
    return output.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
}

// pytest and Playwright: whatever follows their marker word on its line is shown, number or not;
// the tool's other lines (npx's warnings among them) go to the Test Output page only.
std::string MarkedVersion(const ToolInfo& tool, const std::string& output) {
    const std::string& marker = tool.markers.at(0);
    const size_t at = output.find(marker);
    if (at == std::string::npos) return tool.unrecognised;
    return Trim(RemoveAll(LineHolding(output, at), marker));
}

// Ant: "Apache Ant(TM) version 1.10.13 compiled on ..." gives 1.10.13.
std::string WordAfterMarker(const ToolInfo& tool, const std::string& output) {
    const std::string& marker = tool.markers.at(0);
    const size_t at = output.find(marker);
    if (at == std::string::npos) return tool.unrecognised;
    const std::string rest = TrimLeft(output.substr(at + marker.size()));
    const std::string word = rest.substr(0, rest.find_first_of(kWhiteSpace));
    return word.empty() ? tool.unrecognised : NumericOr(word, tool);
}

// A version label holds one short line: anything longer would run over the next row.
std::string FitLabel(std::string label) {
    const size_t lineEnd = label.find_first_of("\r\n");
    if (lineEnd != std::string::npos) label.erase(lineEnd);
    if (CharCount(label) > kMaxVersionLabelChars)
        label = Slice(label, 0, kMaxVersionLabelChars - 1) + "\xE2\x80\xA6";
    return label;
}

// `dotnet --version` prints the SDK's version alone on its first line, previews included
// ("10.0.100-preview.7.25380.108"); a host without an SDK prints a complaint there instead.
std::string SdkVersion(const ToolInfo& tool, const std::string& output) {
    const std::string first = Trim(output.substr(0, output.find('\n')));
    const bool looksLikeVersion =
        !first.empty() && first[0] >= '0' && first[0] <= '9' &&
        first.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
            std::string::npos;
    return looksLikeVersion ? first : tool.unrecognised;
}

std::vector<ToolInfo> MakeTools() {
    std::vector<ToolInfo> tools;
    tools.push_back({"git", "Git:", "git --version", true, "git", VersionRule::Slice, 12, 6, 16, {}, "", " ? "});
    for (const Framework& framework : AllFrameworks()) tools.push_back(framework.detection);
    tools.push_back({"chromedriver", "ChromeDriver:", "chromedriver --version", true, "chromedriver",
                     VersionRule::AfterNames, 0, 0, 14, {"ChromeDriver"}, "", "?"});
    tools.push_back({"geckodriver", "geckodriver:", "geckodriver --version", false, "geckodriver",
                     VersionRule::Slice, 12, 6, 13, {}, "", "?"});
    tools.push_back({"msedgedriver", "Edge driver:", "msedgedriver --version", false, "msedgedriver",
                     VersionRule::AfterNames, 0, 0, 14, {"MSEdgeDriver", "Microsoft Edge WebDriver"}, "", "?"});
    return tools;
}

}  // namespace

const std::vector<ToolInfo>& DetectableTools() {
    static const std::vector<ToolInfo> tools = MakeTools();
    return tools;
}

const ToolInfo& InfoOf(const std::string& id) {
    for (const ToolInfo& info : DetectableTools())
        if (info.id == id) return info;
    throw std::logic_error("unknown tool " + id);
}

std::string ShellWrapped(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (c == '\'') escaped += '\\';
        escaped += c;
    }
    return "/bin/sh -c '" + escaped + "'";
}

bool DownloadsNothing(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command + " ") {
        if (c == ' ' || c == '\'' || c == '"' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool isNpx = w == "npx" || (w.size() > 4 && w.compare(w.size() - 4, 4, "/npx") == 0);
        if (!isNpx || (i > 0 && words[i - 1] == "which")) continue;
        if (i + 1 >= words.size() || words[i + 1] != "--no-install") return false;
    }
    return true;
}

bool IsNumericVersion(const std::string& text) {
    return TrimRight(text).find_first_not_of("-.0123456789") == std::string::npos;
}

static VersionReading ReadToolVersionUnfitted(const ToolInfo& tool, const std::string& output);

VersionReading ReadToolVersion(const ToolInfo& tool, const std::string& output) {
    VersionReading reading = ReadToolVersionUnfitted(tool, output);
    reading.label = FitLabel(reading.label);
    // A tool that printed nothing is as unknown as one that printed something else.
    if (Trim(reading.label).empty()) reading.label = tool.unrecognised;
    return reading;
}

VersionReading ReadToolVersion(const std::string& id, const std::string& output) {
    return ReadToolVersion(InfoOf(id), output);
}

static VersionReading ReadToolVersionUnfitted(const ToolInfo& tool, const std::string& output) {
    const std::string appended = tool.appendPrefix + output;
    switch (tool.rule) {
        case VersionRule::Slice:
            return {SliceVersion(tool, output), appended};
        case VersionRule::SliceShowVersion: {
            if (CharCount(output) < tool.minChars) return {"?", std::nullopt};
            std::string version = TrimRight(Slice(output, tool.from, tool.count));
            return {NumericOr(version, tool), tool.appendPrefix + version + "\n"};
        }
        case VersionRule::WholeOutput:
            return {NumericOr(output, tool), appended};
        case VersionRule::MarkedLine:
            return {MarkedVersion(tool, output), appended};
        case VersionRule::AfterNames:
            return {DriverVersion(tool, output), appended};
        case VersionRule::FirstLineVersion:
            return {SdkVersion(tool, output), appended};
        case VersionRule::WordAfterMarker:
            return {WordAfterMarker(tool, output), appended};
    }
    throw std::logic_error("unknown version rule");
}

ExecutionEnv ToolDetectionEnv(const AgentSettings& settings, const std::string& tempDirectory) {
    ExecutionEnv env =
        BuildExecutionEnv(settings, BuildAssignment{}, "", tempDirectory, CurrentProcessEnvironment());
    env.cwd = GetResourcesDir() + "/..";
    // Detection only looks: a package runner asked for a missing tool must fail rather than fetch
    // it (npx would install Playwright and report the fresh copy as found).
    for (const auto& [name, value] : kNoDownloadEnvironment) env.vars[name] = value;
    return env;
}

CapturedCommand RunCapturing(const std::string& command, const ExecutionEnv& env, SyncCommandLimit limit) {
    std::vector<std::string> output, errors;
    const int code = RunCommandSync(command, env, output, errors, limit);
    return {JoinLines(output) + "\n" + JoinLines(errors), code};
}

std::string RunAndCapture(const std::string& command, const ExecutionEnv& env, SyncCommandLimit limit) {
    return RunCapturing(command, env, limit).output;
}

// A version read means the tool is there. Without one, a tool that `which` cannot find, or whose
// version command failed, is not installed: npx is found, but without Playwright it refuses,
// and the row must not look found because of npx's own path.
static ToolState StateOf(const ToolInfo& tool, const VersionReading& reading, const CapturedCommand& version,
                         const std::string& path) {
    const bool read = reading.label != tool.unrecognised && reading.label != "?";
    if (read) return ToolState::Found;
    if (path.empty() || version.exitCode != 0) return ToolState::NotInstalled;
    return ToolState::Unrecognised;
}

std::vector<ToolDetectionResult> DetectTools(const CommandRunner& run, const OutputSink& append) {
    const auto& tools = DetectableTools();
    std::vector<ToolDetectionResult> results(tools.size());
    std::vector<VersionReading> readings(tools.size());
    std::vector<CapturedCommand> answers(tools.size());
    for (size_t i = 0; i < tools.size(); ++i) {
        const ToolInfo& info = tools[i];
        const std::string command = info.throughShell ? ShellWrapped(info.versionCommand) : info.versionCommand;
        answers[i] = run(command);
        readings[i] = ReadToolVersion(info, answers[i].output);
        if (readings[i].appended) append(*readings[i].appended);
        results[i].versionLabel = readings[i].label;
    }
    for (size_t i = 0; i < tools.size(); ++i) {
        results[i].path = TrimRight(run("which " + tools[i].program).output);
        results[i].state = StateOf(tools[i], readings[i], answers[i], results[i].path);
        if (results[i].state == ToolState::NotInstalled) results[i].path.clear();
    }
    return results;
}
