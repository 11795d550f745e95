#include "core/results/ResultArtifacts.h"

#include <cerrno>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/log/Console.h"

namespace fs = std::filesystem;

namespace {

const std::string CdataOpen = "<![CDATA[";
const std::string CdataClose = "]]>";

wxString ToWx(const std::string& text) {
    wxString converted = wxString::FromUTF8(text);
    // File names need not be UTF-8; a lossy name still beats an empty log line.
    return converted.empty() && !text.empty() ? wxString::From8BitData(text.data(), text.size()) : converted;
}

void LogError(const std::string& text) { wxLogError("%s", ToWx(text)); }

std::string JoinPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Entries directly in the folder whose name matches the shell pattern; a leading dot must be
// matched literally, so hidden entries never match "*...". Folders (also through a link) are left
// out. Sets ok to false when the folder could not be read.
std::vector<std::string> ListMatching(const std::string& folder, const char* pattern, bool& ok) {
    std::vector<std::string> paths;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    ok = !ec;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (fnmatch(pattern, name.c_str(), FNM_PERIOD) != 0) continue;
        std::error_code statError;
        if (fs::is_directory(it->path(), statError)) continue;
        paths.push_back(JoinPath(folder, name));
    }
    if (ec) ok = false;
    return paths;
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool AddZipEntry(wxZipOutputStream& zip, const std::string& path, const wxDateTime& packedAt) {
    // Opened by byte path: wx's own file-name conversion depends on the process locale.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    wxFFileInputStream in(file);  // owns and closes the FILE
    if (!zip.PutNextEntry(ToWx(NameOf(path)), packedAt)) return false;
    zip.Write(in);
    return in.GetLastError() == wxSTREAM_EOF && zip.IsOk();
}

}  // namespace

std::string StripCdataSections(const std::string& document) {
    std::string out;
    out.reserve(document.size());
    size_t copiedUpTo = 0;
    for (;;) {
        const size_t open = document.find(CdataOpen, copiedUpTo);
        if (open == std::string::npos) break;
        const size_t close = document.find(CdataClose, open + CdataOpen.size());
        if (close == std::string::npos) break;
        out.append(document, copiedUpTo, open - copiedUpTo);
        copiedUpTo = close + CdataClose.size();
    }
    out.append(document, copiedUpTo, std::string::npos);
    return out;
}

std::vector<std::string> ListScreenshots(const std::string& folder) {
    bool ok = true;
    return ListMatching(folder, "*.png", ok);
}

bool ZipScreenshots(const std::string& folder, const std::string& zipPath) {
    return ZipScreenshotFiles(ListScreenshots(folder), zipPath);
}

bool ZipScreenshotFiles(const std::vector<std::string>& files, const std::string& zipPath) {
    FILE* file = std::fopen(zipPath.c_str(), "wb");
    if (!file) return false;
    wxFFileOutputStream out(file);  // owns and closes the FILE
    wxZipOutputStream zip(out, -1, wxConvUTF8);
    const wxDateTime packedAt = wxDateTime::Now();
    bool ok = true;
    for (const std::string& path : files) ok = AddZipEntry(zip, path, packedAt) && ok;
    ok = zip.Close() && ok;
    return out.Close() && ok;
}

bool RemoveDirectory(const std::string& requested) {
    if (requested.size() <= 3) {
        LogError(
            "You asked RemoveDirectory() to delete a possible root directory.                       "
            "This is disabled by default.  If you really need to delete \"" +
            requested + "\" please alter the RemoveDirectory() definition.");
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(requested, ec)) {
        LogError(requested + " does not exist.  Could not remove directory.");
        return false;
    }
    const std::string path = requested.back() == '/' ? requested : requested + "/";

    // Collect first: removing entries while the listing is open may skip some.
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());

    for (const std::string& name : names) {
        const std::string entry = path + name;
        std::error_code entryError;
        // symlink_status: a link to a folder is deleted as a link; its target is not ours.
        if (fs::symlink_status(entry, entryError).type() == fs::file_type::directory) {
            RemoveDirectory(entry);
        } else if (::unlink(entry.c_str()) != 0) {
            LogError("Could not remove file \"" + entry + "\"");
        }
    }
    if (::rmdir(path.c_str()) != 0) {
        LogError("Could not remove directory " + path);
        return false;
    }
    return true;
}

bool ArchiveBuildArtifacts(const std::string& resultsDir, const std::string& screenshotsFolder, bool archive,
                           int buildId) {
    bool listed = true;
    const std::vector<std::string> files = ListMatching(resultsDir, "*.*", listed);
    if (!listed) return false;

    std::error_code ec;
    if (fs::is_directory(screenshotsFolder, ec)) RemoveDirectory(screenshotsFolder);

    if (!archive) {
        for (const std::string& file : files) {
            PrintOut("Delete file: " + file + "\n");
            ::unlink(file.c_str());
        }
        return true;
    }

    const std::string archiveRoot = JoinPath(resultsDir, "archive");
    if (!MakeFolder(archiveRoot)) return false;
    const std::string base = JoinPath(archiveRoot, "00000" + std::to_string(buildId) + "-" +
                                                       wxDateTime::Now().Format("%Y%m%d%H%M%S").utf8_string());
    // Names go to the second: a second test finished within the same second gets "-2" (and so
    // on) rather than overwriting the first one's archived result.
    std::string folder = base;
    for (int n = 2; ::mkdir(folder.c_str(), 0777) != 0; ++n) {
        if (errno != EEXIST || n > 1000) return false;
        folder = base + "-" + std::to_string(n);
    }

    for (const std::string& file : files) {
        wxLogMessage("%s", ToWx("[DEBUG] Archive file: " + file + " to " + folder));
        const std::string name = NameOf(file);
        const std::string ext = ExtensionOf(name);
        if (ext == "zip" || ext == "xml") {
            fs::copy_file(file, JoinPath(folder, name), fs::copy_options::overwrite_existing, ec);
            if (ec) return false;
        }
        ::unlink(file.c_str());  // whatever happens to one file, the folder must end up clean
    }
    return true;
}
