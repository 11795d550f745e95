// Keeps the results archive within its limits: whole test folders ("00000<build>-<YYYYmmddHHMMSS>")
// removed oldest first, so a machine that archives every test for months keeps a bounded folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Removes test folders from `archiveFolder`, oldest first (by the time in their names), until
// those left take at most `maxBytes` (0: no size limit) and none is older than `keepDays` days
// (0: no age limit). The folder `justArchived` (a name or a path) is never removed, nor anything
// whose name is not a test folder's. A folder that cannot be removed is a warning of its own and
// the clean-up goes on with the next. One warning names what was removed, once per clean-up.
// Returns the paths removed. `now` 0: the current time.
std::vector<std::string> PruneArchive(const std::string& archiveFolder, int64_t maxBytes, int keepDays,
                                      const std::string& justArchived,
                                      const std::function<void(const std::string&)>& warn, std::time_t now = 0);

// The time written in a test folder's name, read as local time; -1 when `name` is not one.
std::time_t ArchiveFolderTime(const std::string& name);
