#include "core/results/ResultArtifacts.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cstdio>
#include <cstring>

#include "core/log/Console.h"
#include "core/log/LogText.h"
#include "core/results/SafeFiles.h"

namespace {

const std::string CdataOpen = "<![CDATA[";
constexpr int64_t kMaxArchivedFileBytes = 200LL * 1024 * 1024;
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

struct Listed {
    std::string path;
    EntryKind kind;
};

// Entries directly in the folder whose name matches the shell pattern; a leading dot must be
// matched literally, so hidden entries never match "*...". Real folders are left out; links are
// listed as links (lstat), whatever they point to. Sets ok to false when the folder could not be
// read, and lists nothing when the folder itself is a link.
std::vector<Listed> ListMatching(const std::string& folder, const char* pattern, bool& ok) {
    std::vector<Listed> entries;
    ok = false;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return entries;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return entries;
    }
    ok = true;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (fnmatch(pattern, name.c_str(), FNM_PERIOD) != 0) continue;
        const EntryKind kind = KindOf(JoinPath(folder, name));
        if (kind == EntryKind::Directory || kind == EntryKind::Missing) continue;
        entries.push_back({JoinPath(folder, name), kind});
    }
    closedir(dir);
    return entries;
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
    return KindOf(path) == EntryKind::Directory;
}

// Copies a regular file (read without following links) to a path that must not exist yet.
bool CopyIntoFolder(const std::string& from, const std::string& to) {
    return CopyRegularFile(from, to, kMaxArchivedFileBytes, nullptr);
}

std::string MiB(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

// Streams one opened screenshot into the zip; false when it could not be read whole (the entry is
// then cut short, and the caller gives the whole zip up).
bool StreamZipEntry(wxZipOutputStream& zip, int fd, const std::string& path, const wxDateTime& packedAt,
                    bool& readFailed) {
    if (!zip.PutNextEntry(ToWx(NameOf(path)), packedAt)) return false;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readFailed = true;
            return false;
        }
        if (n == 0) break;
        zip.Write(buffer.data(), static_cast<size_t>(n));
        if (!zip.IsOk()) return false;
    }
    return zip.CloseEntry() && zip.IsOk();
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
    std::vector<std::string> paths;
    for (const Listed& entry : ListMatching(folder, "*.png", ok))
        if (entry.kind == EntryKind::Regular) paths.push_back(entry.path);
    return paths;
}

std::vector<std::string> UnsafeScreenshots(const std::string& folder) {
    if (KindOf(folder) == EntryKind::Symlink) return {folder};
    bool ok = true;
    std::vector<std::string> paths;
    for (const Listed& entry : ListMatching(folder, "*.png", ok))
        if (entry.kind != EntryKind::Regular) paths.push_back(entry.path);
    return paths;
}

ScreenshotZip PackScreenshots(const std::vector<std::string>& files, const std::string& zipPath,
                              const ScreenshotLimits& limits, const std::function<void(const std::string&)>& warn) {
    auto warning = [&](const std::string& text) {
        if (warn) warn(text);
    };
    ScreenshotZip result;
    // Whatever lay there belongs to an earlier test: it must not go out with this one.
    RemoveNoFollow(zipPath);

    // Chosen by size first, so the zip holds exactly what the limits allow.
    struct Chosen {
        std::string path;
        int fd;
    };
    std::vector<Chosen> chosen;
    int64_t overTotalBytes = 0;
    for (const std::string& path : files) {
        SafeRead opened;
        const int fd = OpenRegularFile(path, limits.maxFileBytes, opened);
        if (fd < 0) {
            if (opened.status == SafeRead::Status::TooLarge) {
                result.tooLarge.push_back(path);
                warning("Screenshot " + CutForLog(path) + " is " + MiB(opened.size) + ", over the limit of " +
                        MiB(limits.maxFileBytes) + " for one screenshot: not sent");
            } else {
                result.unreadable.push_back(path);
                warning("Screenshot " + CutForLog(path) + " " + opened.Problem(limits.maxFileBytes) +
                        ": not sent");
            }
            continue;
        }
        if (result.packedBytes + opened.size > limits.maxTotalBytes) {
            close(fd);
            result.overTotal.push_back(path);
            overTotalBytes += opened.size;
            continue;
        }
        result.packedBytes += opened.size;
        chosen.push_back({path, fd});
        result.packed.push_back(path);
    }
    if (!result.overTotal.empty()) {
        std::string names;
        for (const std::string& path : result.overTotal) names += (names.empty() ? "" : ", ") + NameOf(path);
        warning("Screenshots over the total of " + MiB(limits.maxTotalBytes) + " one result may carry (" +
                "<max_screenshots_mb>) not sent: " + std::to_string(result.overTotal.size()) + " file(s), " +
                MiB(overTotalBytes) + ": " + CutForLog(names));
    }
    if (chosen.empty()) {
        result.ok = true;
        return result;
    }

    const size_t slash = zipPath.rfind('/');
    const std::string temporary = (slash == std::string::npos ? std::string() : zipPath.substr(0, slash + 1)) + "." +
                                  NameOf(zipPath) + "." + std::to_string(getpid()) + ".tmp";
    bool ok = false;
    std::string error;
    const int fd = CreateFreshFile(temporary);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
    } else {
        bool readFailed = false;
        {
            wxFFileOutputStream out(file);  // owns and closes the FILE
            wxZipOutputStream zip(out, -1, wxConvUTF8);
            const wxDateTime packedAt = wxDateTime::Now();
            ok = true;
            for (const Chosen& entry : chosen) {
                if (!StreamZipEntry(zip, entry.fd, entry.path, packedAt, readFailed)) {
                    ok = false;
                    error = readFailed ? "cannot read " + entry.path : "cannot write " + temporary;
                    break;
                }
            }
            ok = zip.Close() && ok;
            // Flushed, then synced: a full disk must show here, not later in a broken zip.
            ok = out.GetFile()->Flush() && ok;
            ok = fsync(fileno(out.GetFile()->fp())) == 0 && ok;
            ok = out.Close() && ok;
        }
        if (!ok && error.empty()) error = "cannot write " + temporary + ": " + std::strerror(errno);
        if (ok && std::rename(temporary.c_str(), zipPath.c_str()) != 0) {
            ok = false;
            error = "cannot rename " + temporary + " to " + zipPath + ": " + std::strerror(errno);
        }
        if (!ok) unlink(temporary.c_str());
    }
    for (const Chosen& entry : chosen) close(entry.fd);
    result.ok = ok;
    if (!ok) {
        result.error = error;
        warning("The screenshots zip could not be written (" + CutForLog(error) +
                "): the result is posted without it");
    }
    return result;
}

bool ZipScreenshots(const std::string& folder, const std::string& zipPath) {
    return ZipScreenshotFiles(ListScreenshots(folder), zipPath);
}

bool ZipScreenshotFiles(const std::vector<std::string>& files, const std::string& zipPath) {
    return PackScreenshots(files, zipPath, ScreenshotLimits()).ok;
}

namespace {

// Empties and removes the folder `name` of the folder open as parentFd, with the messages of
// RemoveDirectory. path is the folder's path ending in "/". Nothing is followed: entries are
// looked at with lstat semantics and the folder is opened with O_NOFOLLOW, so a link swapped in
// meanwhile makes the open fail instead of leading out of the tree.
bool RemoveFolderAt(int parentFd, const std::string& name, const std::string& path) {
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = fdopendir(fd)) {
            // Collect first: removing entries while the listing is open may skip some.
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir)) {
                const std::string entryName = entry->d_name;
                if (entryName != "." && entryName != "..") names.push_back(entryName);
            }
            for (const std::string& entryName : names) {
                struct stat st;
                if (fstatat(dirfd(dir), entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode))
                    RemoveFolderAt(dirfd(dir), entryName, path + entryName + "/");
                else if (unlinkat(dirfd(dir), entryName.c_str(), 0) != 0)
                    LogError("Could not remove file \"" + path + entryName + "\"");
            }
            closedir(dir);
        } else {
            close(fd);
        }
    }
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
        LogError("Could not remove directory " + path);
        return false;
    }
    return true;
}

}  // namespace

bool RemoveDirectory(const std::string& requested) {
    if (requested.size() <= 3) {
        LogError(
            "You asked RemoveDirectory() to delete a possible root directory.                       "
            "This is disabled by default.  If you really need to delete \"" +
            requested + "\" please alter the RemoveDirectory() definition.");
        return false;
    }
    std::string stripped = requested;
    while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
    // Looked at without its trailing slash: lstat("link/") would follow the link.
    const EntryKind kind = KindOf(stripped);
    if (kind == EntryKind::Symlink) {
        // The link is ours to remove; what it points to is not.
        LogError(requested + " is a symbolic link: removed the link, not what it points to.");
        return RemoveNoFollow(stripped);
    }
    if (kind != EntryKind::Directory) {
        LogError(requested + " does not exist.  Could not remove directory.");
        return false;
    }
    const std::string path = requested.back() == '/' ? requested : requested + "/";
    const size_t slash = stripped.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : stripped.substr(0, slash));
    const std::string name = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        LogError("Could not remove directory " + path);
        return false;
    }
    const bool removed = RemoveFolderAt(parentFd, name, path);
    close(parentFd);
    return removed;
}

bool ArchiveBuildArtifacts(const std::string& resultsDir, const std::string& screenshotsFolder, bool archive,
                           int64_t buildId, const std::set<std::string>& keep,
                           const std::function<void(const std::string&)>& warn, std::string* archivedFolder) {
    auto warning = [&](const std::string& text) {
        if (warn) warn(text);
    };
    bool listed = true;
    std::vector<Listed> files;
    for (Listed& entry : ListMatching(resultsDir, "*.*", listed))
        if (!keep.count(NameOf(entry.path))) files.push_back(std::move(entry));
    if (!listed) return false;

    switch (KindOf(screenshotsFolder)) {
        case EntryKind::Directory: RemoveDirectory(screenshotsFolder); break;
        case EntryKind::Symlink:
            warning("Screenshots folder " + CutForLog(screenshotsFolder) +
                    " is a symbolic link: removed the link, not what it points to");
            RemoveNoFollow(screenshotsFolder);
            break;
        default: break;
    }

    if (!archive) {
        for (const Listed& file : files) {
            PrintOut("Delete file: " + CutForLog(file.path) + "\n");
            RemoveNoFollow(file.path);
        }
        return true;
    }

    const std::string archiveRoot = JoinPath(resultsDir, "archive");
    if (KindOf(archiveRoot) == EntryKind::Symlink) {
        warning("Archive folder " + CutForLog(archiveRoot) +
                " is a symbolic link: removed the link, not what it points to");
        RemoveNoFollow(archiveRoot);
    }
    if (!MakeFolder(archiveRoot) || KindOf(archiveRoot) != EntryKind::Directory) return false;
    const std::string base = JoinPath(archiveRoot, "00000" + std::to_string(buildId) + "-" +
                                                       wxDateTime::Now().Format("%Y%m%d%H%M%S").utf8_string());
    // Names go to the second: a second test finished within the same second gets "-2" (and so
    // on) rather than overwriting the first one's archived result.
    std::string folder = base;
    for (int n = 2; ::mkdir(folder.c_str(), 0777) != 0; ++n) {
        if (errno != EEXIST || n > 1000) return false;
        folder = base + "-" + std::to_string(n);
    }
    if (archivedFolder) *archivedFolder = folder;

    bool ok = true;
    for (const Listed& file : files) {
        wxLogMessage("%s", ToWx("[DEBUG] Archive file: " + CutForLog(file.path) + " to " + folder));
        const std::string name = NameOf(file.path);
        const std::string ext = ExtensionOf(name);
        if (ext == "zip" || ext == "xml") {
            if (file.kind != EntryKind::Regular) {
                warning("Not archived: " + CutForLog(file.path) +
                        (file.kind == EntryKind::Symlink ? " is a symbolic link" : " is not a regular file"));
            } else {
                ok = CopyIntoFolder(file.path, JoinPath(folder, name)) && ok;
            }
        }
        RemoveNoFollow(file.path);  // whatever happens to one file, the folder must end up clean
    }
    return ok;
}
