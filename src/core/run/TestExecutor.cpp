/*
 * Builds the command line for a test from the template of the framework that fits the script's
 * extension. BuildTestCommand picks the template and its argument list, gathers the values they
 * may need, and Fill puts them in one by one, each quoted or escaped by Placed so that the later
 * splitting into words keeps a path with blanks whole.
 */
#include "core/run/TestExecutor.h"

#include <cstdlib>

#include "core/config/AppPaths.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/run/Framework.h"

namespace {

bool NeedsQuoting(const std::string& value) { return value.find_first_of(" \t\"'\\") != std::string::npos; }

// For a value placed inside a single-quoted part of the template: blanks are already grouped
// there, but wx's splitter still ends the group at a quote and treats a backslash as an escape.
std::string EscapeInsideSingleQuotes(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // For example, it's becomes it\'s.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string Placed(const CommandArgument& argument, const CommandInputs& inputs) {
    const std::string value = CommandValueOf(argument, inputs);
    if (argument.value == CommandValue::ResultFileInSingleQuotes) return EscapeInsideSingleQuotes(value);
    // Fixed text goes in as written; quoting would join several words into one.
    if (argument.value == CommandValue::Fixed) return value;
    return QuoteCommandArgument(value);
}

std::string Fill(const std::string& pattern, const std::vector<CommandArgument>& arguments,
                 const CommandInputs& inputs) {
    std::string command;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Arguments are matched by position: the first "%s" takes the first argument, the second
        // the next. Inserted text is not scanned again, so a "%s" inside a path stays as it is. A
        // "%" before another character is copied.
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            if (next < arguments.size()) command += Placed(arguments[next++], inputs);
            ++i;
        } else {
            command += pattern[i];
        }
    }
    return command;
}

bool Uses(const std::vector<CommandArgument>& arguments, CommandValue value) {
    for (const CommandArgument& argument : arguments)
        if (argument.value == value) return true;
    return false;
}

// The assembly to test comes from the agent's environment, not from the script it was handed;
// the console says which one runs.
std::string TestAssembly(const std::vector<CommandArgument>& arguments, const TestRun& run) {
    const char* dllPath = std::getenv("TEST_DLL_PATH");
    if (!dllPath) PrintOut("Environment variable TEST_DLL_PATH not found.\n");
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // name.
    const std::string assembly = dllPath ? dllPath : "";
    std::string filter;
    for (const CommandArgument& argument : arguments)
        if (argument.value == CommandValue::Fixed) filter = argument.text;
    PrintOut("Execute CS Test: " + assembly + " | " + filter + " | " + run.result_file + "\n");
    return assembly;
}

}  // namespace

std::string QuoteCommandArgument(const std::string& value) {
    if (!NeedsQuoting(value)) return value;
    std::string out = "\"";
    for (char c : value) {
        // Inside double quotes only these two need a backslash: a "b" becomes "a \"b\"", while a
        // single quote just causes the quoting.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string ParentOfScriptDir(const std::string& path) { return DirectoryPartOf(DirectoryPartOf(path)); }

std::string BuildTestCommand(const std::string& scriptPath, const TestRun& run) {
    const std::string script = TrimRightWhiteSpace(scriptPath);
    const Framework* framework = FrameworkForScript(script);
    if (!framework) {
        PrintOut("ERROR: test execution of this file extension not supported yet: |" +
                 CutForLog(LowerExtensionOf(script)) + "|\n");
        return {};
    }
    const bool inBuild = run.build_id > 0;
    // Template and argument list must come from the same choice, since Fill pairs them by
    // position.
    const std::string& pattern = inBuild ? framework->buildTemplate : framework->plainTemplate;
    const std::vector<CommandArgument>& arguments = inBuild ? framework->buildArguments : framework->plainArguments;

    CommandInputs inputs;
    inputs.script = script;
    inputs.specFile = run.spec_file;
    inputs.resultFile = run.result_file;
    if (Uses(arguments, CommandValue::FormatterScript)) inputs.formatterScript = GetRSpecFormatterPath();
    // Looked up only when the command uses it, as TestAssembly also prints to the console.
    if (Uses(arguments, CommandValue::TestAssembly)) inputs.testAssembly = TestAssembly(arguments, run);
    return Fill(pattern, arguments, inputs);
}
