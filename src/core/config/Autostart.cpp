/*
 * Switches starting at login on and off through a desktop entry in the user's autostart folder.
 * The presence of that file is the whole state: enabling writes the entry to a neighbouring file
 * and renames it into place, disabling deletes it. The program and folder on the Exec line are
 * escaped in two layers, which readers undo in reverse order.
 */
#include "core/config/Autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/config/AppPaths.h"

namespace {

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// mkdir -p, for the user's own folders (0700 as the XDG folders are made).
bool MakeDirectories(const std::string& path) {
    // The recursion climbs to the nearest existing folder and creates the missing levels on the
    // way back, since mkdir makes one level at a time. Folders that already exist keep their mode.
    if (path.empty() || DirectoryExists(path)) return true;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
    return MakeDirectory(path, 0700);
}

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

std::string GetAutostartFilePath() {
    std::string base = EnvOrEmpty("XDG_CONFIG_HOME");
    // The XDG rules say to ignore a relative path here, so it is treated like an unset variable.
    if (base.empty() || base[0] != '/') base = EnvOrEmpty("HOME") + "/.config";
    return base + "/autostart/tandrel-agent.desktop";
}

std::string QuoteDesktopExecArgument(const std::string& argument) {
    // An empty argument is quoted too; written bare it would disappear from the command line.
    const bool plain =
        !argument.empty() && argument.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`=%") == std::string::npos;
    if (plain) return argument;
    // Quoting level: ", `, $ and \ get a backslash inside the quotes; a field code's % is doubled.
    std::string quoted = "\"";
    for (char c : argument) {
        // Both layers act on a backslash: one in the argument becomes two here and four in the
        // final value. For a$b the quoted form is "a\$b" and the value "a\\$b", while 50% becomes
        // "50%%".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // String level, undone first by readers: backslashes doubled, control characters spelled out.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string AutostartEntryText(const std::string& program, const std::string& configDir) {
    std::string exec = QuoteDesktopExecArgument(program);
    // Each argument is quoted on its own, so a space inside a path does not split it, while the
    // option name stays a separate word.
    if (!configDir.empty()) exec += " --config-dir " + QuoteDesktopExecArgument(configDir);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tandrel Agent\n"
           "Comment=Runs the tests of Tandrel CI builds on this machine\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=tandrel-agent\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string AutostartConfigDirArgument(const std::string& configDir) {
    // An empty result makes the entry leave out --config-dir. The comparison is plain text, so the
    // usual folder spelled differently, for instance with a trailing slash, is still passed
    // explicitly.
    const std::string usual = EnvOrEmpty("HOME") + "/.tandrel";
    return configDir == usual ? std::string() : configDir;
}

bool IsAutostartEnabled() { return FileExists(GetAutostartFilePath()); }

bool SetAutostart(bool enabled, const std::string& program, const std::string& configDir,
                  std::string* error) {
    const std::string path = GetAutostartFilePath();
    auto failed = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    if (!enabled) {
        // An entry that is already gone counts as success, so disabling twice is harmless.
        if (std::remove(path.c_str()) != 0 && errno != ENOENT) return failed("cannot remove " + path);
        return true;
    }
    if (!MakeDirectories(DirectoryOf(path))) return failed("cannot create folder " + DirectoryOf(path));
    // A session starting while the file is half written must not read a broken entry.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << AutostartEntryText(program, configDir);
        // Closing flushes the buffered text, so a write error that appears only now still shows in
        // the stream state tested next; the destructor would drop it silently.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return failed("cannot write " + temporary);
        }
    }
    // The rename replaces an earlier entry in one step, so enabling again updates the program and
    // folder.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return failed("cannot write " + path);
    }
    return true;
}
