// What a finished build test leaves in the results folder: screenshots zip, archive, clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// The document without its CDATA sections (markers included), in one pass. An opening marker
// without a closing one leaves the rest of the document unchanged.
std::string StripCdataSections(const std::string& document);

// The "*.png" regular files (case-sensitive, not hidden) lying directly in the folder, as full
// paths, in the order the folder listing yields them. Empty when the folder is missing or is itself
// a symbolic link; a "*.png" that is a link or not a regular file is left out.
std::vector<std::string> ListScreenshots(const std::string& folder);
// What ListScreenshots leaves out for safety: the folder itself when it is a link, else the
// "*.png" entries in it that are links or not regular files.
std::vector<std::string> UnsafeScreenshots(const std::string& folder);

// Packs ListScreenshots(folder) into zipPath (whatever lay there is replaced, a link as a link,
// never written through): entry names are the UTF-8 file names,
// entry times the time of packing, deflate at the default level. False when writing failed.
bool ZipScreenshots(const std::string& folder, const std::string& zipPath);
// The same for a chosen list of files (full paths).
bool ZipScreenshotFiles(const std::vector<std::string>& files, const std::string& zipPath);

// Removes the folder and everything in it. A symbolic link is removed, never followed (also when
// the path itself is one: the link goes, with an error line saying so). Refuses
// paths of 3 characters or fewer. Problems go to the activity log at error level; true when the
// folder itself was removed.
bool RemoveDirectory(const std::string& path);

// Clears the results folder after a test: removes the screenshots folder and every non-hidden
// non-folder entry whose name has a dot, except the names in `keep` (files that were there
// before the test). With archive set, the .zip and .xml files among them are first copied to
// resultsDir/archive/00000<buildId>-<local time %Y%m%d%H%M%S>. Nothing is followed: links are
// removed as links and never archived (warn gets a line for each, and for a screenshots or
// archive folder that is a link). Writes the "Delete file: " console lines and "[DEBUG] Archive
// file: " activity-log lines. False when the folder could not be listed or the archive could not
// be written (the caller reports it).
bool ArchiveBuildArtifacts(const std::string& resultsDir, const std::string& screenshotsFolder, bool archive,
                           int64_t buildId, const std::set<std::string>& keep = {},
                           const std::function<void(const std::string&)>& warn = {});
