/*
 * Decides before a start whether a test may run, from its script path and the arguments derived
 * from its name. RefuseSpec first collects those arguments through SpecDerivedArguments, which
 * fills in the same script, spec and result file as BuildTestCommand so that both see the same
 * values, then compares the resolved script path with the checkout folder.
 */
#include "core/run/SpecPathGuard.h"

#include <filesystem>
#include <system_error>

#include "core/log/LogText.h"
#include "core/run/Framework.h"

namespace fs = std::filesystem;

namespace {

// Resolves what exists of the path (links included) and folds the rest lexically.
std::string Resolved(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    if (ec) resolved = fs::absolute(fs::path(path), ec).lexically_normal();
    // Without trailing slashes "/work/app/" and "/work/app" compare as equal; a lone "/" is kept.
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::vector<std::string> SpecDerivedArguments(const std::string& scriptPath, const TestRun& run) {
    const std::string script = TrimRightWhiteSpace(scriptPath);
    const Framework* framework = FrameworkForScript(script);
    if (!framework) return {};
    CommandInputs inputs;
    inputs.script = script;
    inputs.specFile = run.spec_file;
    inputs.resultFile = run.result_file;
    std::vector<std::string> derived;
    const auto& arguments = run.build_id > 0 ? framework->buildArguments : framework->plainArguments;
    for (const CommandArgument& argument : arguments)
        if (IsSpecDerived(argument.value)) derived.push_back(CommandValueOf(argument, inputs));
    return derived;
}

bool IsInsideFolder(const std::string& path, const std::string& root) {
    const std::string resolvedRoot = Resolved(root);
    const std::string resolvedPath = Resolved(path);
    // The root "/" already ends in the separator, so the check below, which expects one after the
    // root, would turn down "/work".
    if (resolvedRoot == "/") return !resolvedPath.empty() && resolvedPath.front() == '/';
    // The separator after the root matters: "/work/app2" starts with "/work/app" but lies beside
    // it.
    return resolvedPath == resolvedRoot || (resolvedPath.size() > resolvedRoot.size() &&
                                            resolvedPath.compare(0, resolvedRoot.size(), resolvedRoot) == 0 &&
                                            resolvedPath[resolvedRoot.size()] == '/');
}

std::string RefuseSpec(const TestRun& run, const std::string& checkoutDir) {
    for (const std::string& argument : SpecDerivedArguments(run.script_path, run)) {
        if (!argument.empty() && argument.front() == '-')
            return "refused to run " + CutForLog(run.spec_file) + ": the argument " + CutForLog(argument) +
                   " derived from its name would be read as an option";
    }
    // Without a checkout folder no script passes.
    if (checkoutDir.empty() || !IsInsideFolder(TrimRightWhiteSpace(run.script_path), checkoutDir))
        return "refused to run " + CutForLog(run.spec_file) + ": the script lies outside the checkout folder";
    return {};
}
