#include "core/config/AppPaths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <cstdlib>

namespace {

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Written before the worker threads exist and only read afterwards.
std::string g_configDirOverride;

bool IsWritableDirectory(const std::string& path) {
    return DirectoryExists(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool MakeDirectory(const std::string& path, int mode) {
    if (DirectoryExists(path)) return true;
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || DirectoryExists(path);
}

void SetConfigDirOverride(const std::string& folder) { g_configDirOverride = folder; }

std::string GetConfigDir() {
    if (!g_configDirOverride.empty()) return g_configDirOverride;
    std::string fromEnv = EnvOrEmpty("TANDREL_AGENT_CONFIG_DIR");
    if (!fromEnv.empty() && DirectoryExists(fromEnv)) return fromEnv;
    const std::string home = EnvOrEmpty("HOME");
    std::string dir = home + "/.tandrel";
    // Without a home there is no folder of ours: never make /.tandrel (start-up refuses first).
    if (!home.empty()) MakeDirectory(dir, 0777);
    return dir;
}

bool ConfigDirAvailable(std::string* problem) {
    if (!g_configDirOverride.empty()) return true;
    const std::string fromEnv = EnvOrEmpty("TANDREL_AGENT_CONFIG_DIR");
    if (!fromEnv.empty() && DirectoryExists(fromEnv)) return true;
    if (!EnvOrEmpty("HOME").empty()) return true;
    if (problem)
        *problem = "HOME is not set, so there is no configuration folder; give one with --config-dir FOLDER";
    return false;
}

std::string GetResourcesDir() {
    return wxStandardPaths::Get().GetResourcesDir().utf8_string();
}

std::string GetResourcePath(const std::string& name) { return GetResourcesDir() + "/" + name; }

std::string GetConfigFilePath() {
    std::string path = GetConfigDir() + "/agent-config.xml";
    if (!FileExists(path)) {
        // wxCopyFile reports its own failure through wx logging, which lands in the activity log.
        if (wxCopyFile(wxString::FromUTF8(GetResourcePath("sample-config-mac.xml")), wxString::FromUTF8(path)))
            chmod(path.c_str(), 0600);
    }
    return path;
}

std::string GetLocaleFilePath() { return GetConfigDir() + "/locale.txt"; }

std::string GetPidFilePath() { return GetConfigDir() + "/agent.pid"; }

bool IsDefaultConfigDir(const std::string& configDir) {
    const std::string home = EnvOrEmpty("HOME");
    if (home.empty() || configDir.empty()) return false;
    const std::string usual = home + "/.tandrel";
    if (configDir == usual) return true;
    char* a = realpath(configDir.c_str(), nullptr);
    char* b = realpath(usual.c_str(), nullptr);
    const bool same = a && b && std::string(a) == b;
    std::free(a);
    std::free(b);
    return same;
}

std::string ChooseLogDir(const std::string& resourcesDir, const std::string& configDir, bool defaultConfigDir) {
    std::string dir = resourcesDir + "/../logs";
    // A development build, or an installed prefix we cannot write to, keeps its logs with the
    // configuration instead; so does every agent on a folder of its own, so that agents sharing
    // one installation never share one log.
    bool useConfigDir = !defaultConfigDir || dir.find("DerivedData") != std::string::npos;
    if (!useConfigDir) {
        MakeDirectory(dir, 0777);
        useConfigDir = !IsWritableDirectory(dir);
    }
    if (useConfigDir) {
        dir = configDir + "/logs";
        MakeDirectory(dir, 0777);
    }
    return dir;
}

std::string GetLogDir() {
    const std::string configDir = GetConfigDir();
    return ChooseLogDir(GetResourcesDir(), configDir, IsDefaultConfigDir(configDir));
}

std::string GetLogFilePath() { return GetLogDir() + "/tandrel-agent.log"; }

std::string GetCrashLogPath() { return GetLogDir() + "/crash.log"; }

std::string GetRSpecFormatterPath() { return GetResourcesDir() + "/runtime/tandrel_rspec_formatter.rb"; }
