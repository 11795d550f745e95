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

// What one result may carry. A screenshot over maxFileBytes is skipped; files are taken in the
// order given while their sizes add up to at most maxTotalBytes, and any that would go over are
// left out (a smaller one later in the list may still fit).
struct ScreenshotLimits {
    int64_t maxFileBytes = 200LL * 1024 * 1024;
    int64_t maxTotalBytes = 200LL * 1024 * 1024;  // <agent><max_screenshots_mb>
};

struct ScreenshotZip {
    bool ok = false;  // true: zipPath holds the zip of `packed`, or nothing when `packed` is empty
    std::string error;                   // why not, when !ok (nothing is left at zipPath then)
    std::vector<std::string> packed;     // in the zip, in order
    std::vector<std::string> tooLarge;   // skipped: over the per-file limit
    std::vector<std::string> overTotal;  // left out: the total would have gone over the cap
    std::vector<std::string> unreadable; // vanished, became a link or could not be read
    int64_t packedBytes = 0;             // sum of the packed files' sizes
};

// Packs the files (full paths) into zipPath: entry names are the UTF-8 file names, entry times the
// time of packing, deflate at the default level. Each file is streamed in pieces, never read whole.
// The zip is written under a temporary name beside zipPath, synced and renamed into place only when
// complete, so a full disk or any write error leaves no zip at all, never a broken one (whatever lay
// at zipPath before is removed either way; a link is removed, never written through). Nothing to
// pack: no zip. warn gets one line for each screenshot skipped for its size, one naming those left
// out for the total cap, one for each unreadable screenshot, and one when the zip failed.
ScreenshotZip PackScreenshots(const std::vector<std::string>& files, const std::string& zipPath,
                              const ScreenshotLimits& limits,
                              const std::function<void(const std::string&)>& warn = {});

// PackScreenshots(ListScreenshots(folder)) with the default limits; true when ok.
bool ZipScreenshots(const std::string& folder, const std::string& zipPath);
// PackScreenshots with the default limits, no warnings; true when ok.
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
// be written (the caller reports it). archivedFolder, when given, gets the test's archive folder.
bool ArchiveBuildArtifacts(const std::string& resultsDir, const std::string& screenshotsFolder, bool archive,
                           int64_t buildId, const std::set<std::string>& keep = {},
                           const std::function<void(const std::string&)>& warn = {},
                           std::string* archivedFolder = nullptr);
