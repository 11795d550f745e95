#include "core/run/SpecPathGuard.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/log/LogText.h"

namespace fs = std::filesystem;

namespace {

std::string TrimRight(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LowerExtension(const std::string& path) {
    const std::string name = FileNamePart(path);
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string RemoveAll(std::string text, const std::string& what) {
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
        text.erase(pos, what.size());
    return text;
}

// Resolves what exists of the path (links included) and folds the rest lexically.
std::string Resolved(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    if (ec) resolved = fs::absolute(fs::path(path), ec).lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::vector<std::string> SpecDerivedArguments(const std::string& scriptPath, const TestRun& run) {
    const std::string script = TrimRight(scriptPath);
    const std::string ext = LowerExtension(script);
    if (ext == "rb" || ext == "feature" || ext == "py" || ext == "js") return {script};
    if (ext == "class") {
        std::string dir = DirectoryPart(script);
        if (dir.empty() || dir.back() != '/') dir += '/';
        return {dir + "build.xml", RemoveAll(run.spec_file, ".class")};
    }
    if (ext == "ts") {
        const std::string name = FileNamePart(script);
        const size_t dot = name.rfind('.');
        return {dot == std::string::npos ? name : name.substr(0, dot)};
    }
    return {};
}

bool IsInsideFolder(const std::string& path, const std::string& root) {
    const std::string resolvedRoot = Resolved(root);
    const std::string resolvedPath = Resolved(path);
    if (resolvedRoot == "/") return !resolvedPath.empty() && resolvedPath.front() == '/';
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
    if (checkoutDir.empty() || !IsInsideFolder(TrimRight(run.script_path), checkoutDir))
        return "refused to run " + CutForLog(run.spec_file) + ": the script lies outside the checkout folder";
    return {};
}
