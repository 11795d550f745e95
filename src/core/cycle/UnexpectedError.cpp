/*
 * Logs where the crash log is before writing the given text to it.
 */
#include "core/cycle/UnexpectedError.h"

#include <wx/log.h>

#include "core/config/AppPaths.h"
#include "core/log/ActivityLog.h"

void UnexpectedError::Record(const std::string& what) {
    wxLogMessage("[OnExceptionInMainLoop] Check %s", wxString::FromUTF8(GetCrashLogPath()));
    WriteCrashLog(what);
}
