// Where the agent keeps its files: configuration folder, resources folder, logs.
#pragma once

#include <string>

// The folder given on the command line (--config-dir), else TANDREL_AGENT_CONFIG_DIR when it
// names an existing folder, else $HOME/.tandrel (created).
std::string GetConfigDir();
// False (with one line saying why) when there is no folder to use: no --config-dir, no usable
// TANDREL_AGENT_CONFIG_DIR and HOME unset or empty.
bool ConfigDirAvailable(std::string* problem);
// Set once at start-up, before any thread runs; empty restores the usual rule.
void SetConfigDirOverride(const std::string& folder);
// <prefix>/share/tandrel-agent, found from the executable's location (build tree or install).
std::string GetResourcesDir();
std::string GetResourcePath(const std::string& name);
// <config dir>/agent-config.xml; copies the sample configuration there when it is missing.
std::string GetConfigFilePath();
std::string GetLocaleFilePath();
std::string GetPidFilePath();
// Resources/../logs for the agent on the default configuration folder ($HOME/.tandrel);
// <config dir>/logs for an agent on any other folder, development builds and read-only installs.
std::string GetLogDir();
// The rule behind GetLogDir, for given folders.
std::string ChooseLogDir(const std::string& resourcesDir, const std::string& configDir, bool defaultConfigDir = true);
// Whether `configDir` is $HOME/.tandrel (the same folder by another path counts).
bool IsDefaultConfigDir(const std::string& configDir);
std::string GetLogFilePath();
std::string GetCrashLogPath();
std::string GetRSpecFormatterPath();

// Creates one folder level with the given permission bits (before the umask); true when it exists after.
bool MakeDirectory(const std::string& path, int mode = 0777);
bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);
