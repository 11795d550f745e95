/*
 * Finds the platform's opener on PATH and starts it with one file. The lookup is done here, so a
 * missing opener is reported apart from a failed start, and wxExecute gets the full path found.
 */
#include "core/update/DesktopOpen.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/utils.h>

#include <cstdlib>

#include "core/log/Console.h"

const char* DesktopOpenProgram() {
#if defined(__APPLE__)
    return "open";
#else
    return "xdg-open";
#endif
}

std::string FindProgramInPath(const std::string& program, const std::string& pathList) {
    if (program.empty() || program.find('/') != std::string::npos) return {};
    size_t start = 0;
    // With '<=' an empty last entry still counts: "/bin:" is tried as "/bin" and then ".".
    while (start <= pathList.size()) {
        size_t colon = pathList.find(':', start);
        if (colon == std::string::npos) colon = pathList.size();
        std::string dir = pathList.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st;
        // access() alone would accept a folder, where X_OK means it may be entered.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return {};
}

DesktopOpenOutcome OpenWithDesktop(const std::string& file) {
    const char* path = std::getenv("PATH");
    const std::string program = FindProgramInPath(DesktopOpenProgram(), path ? path : "");
    if (program.empty()) {
        PrintOut(std::string(DesktopOpenProgram()) + " not found on PATH\n");
        return DesktopOpenOutcome::ProgramMissing;
    }
    // A relative name that starts with '-' would be read as an option.
    const std::string argument = (!file.empty() && file.front() == '/') ? file : "./" + file;
    const char* argv[] = {program.c_str(), argument.c_str(), nullptr};
    PrintOut(program + " " + argument + "\n");
    // A positive result is the process id; it says the opener was started, not that it could open
    // the file.
    return wxExecute(argv, wxEXEC_ASYNC) > 0 ? DesktopOpenOutcome::Started : DesktopOpenOutcome::StartFailed;
}
