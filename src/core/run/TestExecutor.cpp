#include "core/run/TestExecutor.h"

#include <cctype>
#include <cstdlib>

#include "core/config/AppPaths.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"

namespace {

const char* const DotnetTestFilter = "FieldSamples.TextFieldTest";

std::string TrimRight(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Everything before the last "/"; "/" itself for a file in the root, empty without a folder.
std::string DirectoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtensionOf(const std::string& path) {
    const std::string name = FileNamePart(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string WithoutLastExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string RemoveAll(std::string text, const std::string& what) {
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
        text.erase(pos, what.size());
    return text;
}

bool NeedsQuoting(const std::string& value) { return value.find_first_of(" \t\"'\\") != std::string::npos; }

// For a value placed inside a single-quoted part of the template: blanks are already grouped
// there, but wx's splitter still ends the group at a quote and treats a backslash as an escape.
std::string EscapeInsideSingleQuotes(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// dotnet runs the assembly named by the agent's environment, not the script it was handed.
std::string DotnetCommand(const TestRun& run) {
    const char* dllPath = std::getenv("TEST_DLL_PATH");
    if (!dllPath) PrintOut("Environment variable TEST_DLL_PATH not found.\n");
    const std::string assembly = dllPath ? dllPath : "";
    PrintOut("Execute CS Test: " + assembly + " | " + DotnetTestFilter + " | " + run.result_file + "\n");

    std::string command = "dotnet test " + QuoteCommandArgument(assembly);
    if (run.build_id > 0)
        command += " --logger 'junit;LogFilePath=" + EscapeInsideSingleQuotes(run.result_file) + "' ";
    return command + " --filter " + DotnetTestFilter;
}

}  // namespace

std::string QuoteCommandArgument(const std::string& value) {
    if (!NeedsQuoting(value)) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string ParentOfScriptDir(const std::string& path) { return DirectoryPart(DirectoryPart(path)); }

std::string BuildTestCommand(const std::string& scriptPath, const TestRun& run) {
    const std::string script = TrimRight(scriptPath);
    const std::string ext = ToLowerAscii(ExtensionOf(script));
    const bool inBuild = run.build_id > 0;
    const std::string quotedScript = QuoteCommandArgument(script);

    if (ext == "rb" && script.find("_spec.rb") != std::string::npos) {
        std::string command =
            "rspec -r " + QuoteCommandArgument(GetRSpecFormatterPath()) + " -f Tandrel::RSpecFormatter ";
        if (inBuild) command += "--out " + QuoteCommandArgument(run.result_file) + " ";
        return command + quotedScript;
    }
    if (ext == "feature") {
        if (!inBuild) return "cucumber " + quotedScript;
        return "cucumber -f junit -o " + QuoteCommandArgument(DirectoryPart(run.result_file)) + " " +
               quotedScript;
    }
    if (ext == "py") {
        if (!inBuild) return "pytest " + quotedScript;
        return "pytest --junit-xml=" + QuoteCommandArgument(run.result_file) + " " + quotedScript;
    }
    if (ext == "js") {
        if (!inBuild) return "mocha --reporter mocha-junit-reporter  " + quotedScript;
        return "mocha --reporter mocha-junit-reporter --reporter-options mochaFile=" +
               QuoteCommandArgument(run.result_file) + " " + quotedScript;
    }
    if (ext == "class") {
        std::string dir = DirectoryPart(script);
        if (dir.empty() || dir.back() != '/') dir += '/';
        return "ant -buildfile " + QuoteCommandArgument(dir + "build.xml") +
               " runTest -DTestName=" + QuoteCommandArgument(RemoveAll(run.spec_file, ".class"));
    }
    if (ext == "cs") return DotnetCommand(run);
    if (ext == "ts") {
        return "npx playwright test --headed --reporter=junit " +
               QuoteCommandArgument(WithoutLastExtension(FileNamePart(script)));
    }
    PrintOut("ERROR: test execution of this file extension not supported yet: |" + CutForLog(ext) + "|\n");
    return {};
}
