#include "core/settings/ToolDetection.h"

#include <stdexcept>

#include "core/config/AppPaths.h"
#include "core/server/BuildAssignment.h"
#include "core/run/ChildProcess.h"
#include "core/run/SyncCommand.h"

namespace {

const char* const kWhiteSpace = " \t\r\n\v\f";

std::string TrimTrailing(std::string text) {
    text.erase(text.find_last_not_of(kWhiteSpace) + 1);
    return text;
}

std::string TrimLeading(const std::string& text) {
    size_t first = text.find_first_not_of(kWhiteSpace);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string Trim(const std::string& text) { return TrimLeading(TrimTrailing(text)); }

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

std::string NumericOr(const std::string& version, DetectedTool tool) {
    return IsNumericVersion(version) ? version : std::string(InfoOf(tool).unrecognised);
}

// The rows that read a version only from output of at least minChars characters.
std::string SliceVersion(DetectedTool tool, const std::string& output, size_t minChars) {
    if (CharCount(output) < minChars) return InfoOf(tool).unrecognised;
    return NumericOr(Slice(output, 12, 6), tool);
}

std::string DriverVersion(DetectedTool tool, const std::string& output,
                          std::initializer_list<const char*> names) {
    if (CharCount(output) < 14) return InfoOf(tool).unrecognised;
    std::string text = output;
    for (const char* name : names) text = RemoveAll(text, name);
    return NumericOr(BeforeFirstSpace(TrimLeading(text)), tool);
}

// pytest and Playwright: whatever follows their marker word on its line is shown, number or not;
// the tool's other lines (npx's warnings among them) go to the Test Output page only.
std::string MarkedVersion(DetectedTool tool, const std::string& output, const std::string& marker) {
    const size_t at = output.find(marker);
    if (at == std::string::npos) return InfoOf(tool).unrecognised;
    const size_t lineStart = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
    const size_t lineEnd = output.find('\n', at);
    std::string line = output.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    return Trim(RemoveAll(line, marker));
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
std::string SdkVersion(DetectedTool tool, const std::string& output) {
    const std::string first = Trim(output.substr(0, output.find('\n')));
    const bool looksLikeVersion =
        !first.empty() && first[0] >= '0' && first[0] <= '9' &&
        first.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
            std::string::npos;
    return looksLikeVersion ? first : std::string(InfoOf(tool).unrecognised);
}

}  // namespace

const std::vector<ToolInfo>& DetectableTools() {
    static const std::vector<ToolInfo> tools = {
        {DetectedTool::Git, "git --version", true, " git", " ? "},
        {DetectedTool::RSpec, "rspec --version", true, " rspec", " ? "},
        {DetectedTool::Cucumber, "cucumber --version", true, " cucumber", " ? "},
        {DetectedTool::Mocha, "mocha --version", true, " mocha", " ? "},
        {DetectedTool::Pytest, "pytest --version", true, " pytest", " ? "},
        {DetectedTool::Playwright, "npx --no-install playwright --version", true, " npx", " ? "},
        {DetectedTool::ChromeDriver, "chromedriver --version", true, " chromedriver", "?"},
        {DetectedTool::GeckoDriver, "geckodriver --version", false, " geckodriver", "?"},
        {DetectedTool::EdgeDriver, "msedgedriver --version", false, " msedgedriver", "?"},
        // Asking the version sends nothing home and shows no first-run banner.
        {DetectedTool::Dotnet, "DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet --version", true, " dotnet",
         " ? "},
    };
    return tools;
}

const ToolInfo& InfoOf(DetectedTool tool) {
    for (const ToolInfo& info : DetectableTools())
        if (info.tool == tool) return info;
    throw std::logic_error("unknown tool");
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
    return TrimTrailing(text).find_first_not_of("-.0123456789") == std::string::npos;
}

static VersionReading ReadToolVersionUnfitted(DetectedTool tool, const std::string& output);

VersionReading ReadToolVersion(DetectedTool tool, const std::string& output) {
    VersionReading reading = ReadToolVersionUnfitted(tool, output);
    reading.label = FitLabel(reading.label);
    // A tool that printed nothing is as unknown as one that printed something else.
    if (Trim(reading.label).empty()) reading.label = InfoOf(tool).unrecognised;
    return reading;
}

static VersionReading ReadToolVersionUnfitted(DetectedTool tool, const std::string& output) {
    switch (tool) {
        case DetectedTool::Git:
            return {SliceVersion(tool, output, 16), output};
        case DetectedTool::RSpec: {
            if (CharCount(output) < 7) return {"?", std::nullopt};
            std::string version = TrimTrailing(Slice(output, 6, 5));
            return {NumericOr(version, tool), "RSpec => " + version + "\n"};
        }
        case DetectedTool::Cucumber:
            return {NumericOr(Slice(output, 0, 6), tool), "Cucumber => " + output};
        case DetectedTool::Mocha:
            return {NumericOr(output, tool), "Mocha => " + output};
        case DetectedTool::Pytest:
            return {MarkedVersion(tool, output, "pytest"), output};
        case DetectedTool::Playwright:
            return {MarkedVersion(tool, output, "Version "), output};
        case DetectedTool::ChromeDriver:
            return {DriverVersion(tool, output, {"ChromeDriver"}), output};
        case DetectedTool::GeckoDriver:
            return {SliceVersion(tool, output, 13), output};
        case DetectedTool::EdgeDriver:
            return {DriverVersion(tool, output, {"MSEdgeDriver", "Microsoft Edge WebDriver"}), output};
        case DetectedTool::Dotnet:
            return {SdkVersion(tool, output), output};
    }
    throw std::logic_error("unknown tool");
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

std::string RunAndCapture(const std::string& command, const ExecutionEnv& env, SyncCommandLimit limit) {
    std::vector<std::string> output, errors;
    RunCommandSync(command, env, output, errors, limit);
    return JoinLines(output) + "\n" + JoinLines(errors);
}

std::vector<ToolDetectionResult> DetectTools(const CommandRunner& run, const OutputSink& append) {
    const auto& tools = DetectableTools();
    std::vector<ToolDetectionResult> results(tools.size());
    for (size_t i = 0; i < tools.size(); ++i) {
        const ToolInfo& info = tools[i];
        std::string command = info.throughShell ? ShellWrapped(info.versionCommand) : info.versionCommand;
        VersionReading reading = ReadToolVersion(info.tool, run(command));
        if (reading.appended) append(*reading.appended);
        results[i].versionLabel = reading.label;
    }
    for (size_t i = 0; i < tools.size(); ++i)
        results[i].path = TrimTrailing(run(std::string("which") + tools[i].whichWord));
    return results;
}
