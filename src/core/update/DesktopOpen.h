// Handing a verified release file to the desktop, which installs or opens it with the
// application the user has chosen for that kind of file.
#pragma once

#include <string>

// "xdg-open" (on macOS "open").
const char* DesktopOpenProgram();

// The first executable regular file called `program` in the ':'-separated folders of
// pathList (an empty folder means the working folder); empty when there is none.
std::string FindProgramInPath(const std::string& program, const std::string& pathList);

enum class DesktopOpenOutcome { Started, ProgramMissing, StartFailed };

// Starts DesktopOpenProgram() from PATH with the file as its only argument: no shell, no
// waiting. Call on the main thread.
DesktopOpenOutcome OpenWithDesktop(const std::string& file);
