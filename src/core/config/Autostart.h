// "Start the agent when I log in": a desktop entry in the user's XDG autostart folder, which the
// desktop session starts at login. Whether the entry exists is the setting.
#pragma once

#include <string>

// $XDG_CONFIG_HOME/autostart/tandrel-agent.desktop; $HOME/.config when XDG_CONFIG_HOME is unset,
// empty or not an absolute path (the XDG rule).
std::string GetAutostartFilePath();

// One argument of an Exec line: as is when it needs no quoting, else in double quotes with the
// quoting and string escapes of the desktop entry format ('%' doubled).
std::string QuoteDesktopExecArgument(const std::string& argument);

// The entry that starts `program` (with --config-dir when configDir is not empty).
std::string AutostartEntryText(const std::string& program, const std::string& configDir);

bool IsAutostartEnabled();
// Writes the entry (folders created, file replaced in one step) or removes it; a missing file
// counts as removed. False with `error` set when the file could not be written or removed.
bool SetAutostart(bool enabled, const std::string& program, const std::string& configDir, std::string* error);

// The --config-dir to give the entry: none when the folder is the default one.
std::string AutostartConfigDirArgument(const std::string& configDir);
