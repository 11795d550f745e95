#include "core/results/ArchiveRetention.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct TestFolder {
    std::string path;
    std::string name;
    std::time_t time;
    int64_t bytes;
};

int64_t BytesUnder(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += static_cast<int64_t>(size);
        }
    }
    return total;
}

std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Megabytes(int64_t bytes) {
    const int64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

std::time_t ArchiveFolderTime(const std::string& name) {
    // "00000" + build id + "-" + 14 digits; the id has at least one digit.
    const size_t dash = name.rfind('-');
    if (name.compare(0, 5, "00000") != 0 || dash == std::string::npos || dash < 6 || name.size() - dash - 1 != 14)
        return -1;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dash && (name[i] < '0' || name[i] > '9')) return -1;
    std::tm tm{};
    const std::string t = name.substr(dash + 1);
    tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(t.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(t.substr(6, 2));
    tm.tm_hour = std::stoi(t.substr(8, 2));
    tm.tm_min = std::stoi(t.substr(10, 2));
    tm.tm_sec = std::stoi(t.substr(12, 2));
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::vector<std::string> PruneArchive(const std::string& archiveFolder, int64_t maxBytes, int keepDays,
                                      const std::string& justArchived,
                                      const std::function<void(const std::string&)>& warn, std::time_t now) {
    std::vector<std::string> removed;
    if (maxBytes <= 0 && keepDays <= 0) return removed;
    if (now == 0) now = std::time(nullptr);
    const std::string keep = BaseName(justArchived);

    std::vector<TestFolder> folders;
    int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(archiveFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
        const std::string name = it->path().filename().string();
        const std::time_t time = ArchiveFolderTime(name);
        if (time < 0) continue;
        const int64_t bytes = BytesUnder(it->path());
        total += bytes;
        folders.push_back({it->path().string(), name, time, bytes});
    }
    // Oldest first; the same second is ordered by name, which keeps the build order.
    std::sort(folders.begin(), folders.end(), [](const TestFolder& a, const TestFolder& b) {
        return a.time != b.time ? a.time < b.time : a.name < b.name;
    });

    const std::time_t oldestKept = keepDays > 0 ? now - static_cast<std::time_t>(keepDays) * 24 * 60 * 60 : 0;
    int64_t freed = 0;
    for (const TestFolder& folder : folders) {
        const bool tooOld = keepDays > 0 && folder.time < oldestKept;
        const bool tooBig = maxBytes > 0 && total > maxBytes;
        if (!tooOld && !tooBig) break;  // the rest are newer, and the size holds
        if (folder.name == keep) continue;
        std::error_code removeError;
        fs::remove_all(folder.path, removeError);
        if (removeError) {
            warn("Could not remove the archived test folder " + folder.path + ": " + removeError.message() +
                 "; the clean-up goes on without it");
            continue;
        }
        total -= folder.bytes;
        freed += folder.bytes;
        removed.push_back(folder.path);
    }

    if (!removed.empty()) {
        std::string names;
        const size_t shown = std::min<size_t>(removed.size(), 10);
        for (size_t i = 0; i < shown; ++i) names += (i ? ", " : "") + BaseName(removed[i]);
        if (removed.size() > shown) names += " and " + std::to_string(removed.size() - shown) + " more";
        std::string limits;
        if (maxBytes > 0) limits = Megabytes(maxBytes);
        if (keepDays > 0) limits += (limits.empty() ? "" : " and ") + std::to_string(keepDays) + " days";
        warn("Archive clean-up in " + archiveFolder + " removed " + std::to_string(removed.size()) +
             " test folder(s), " + Megabytes(freed) + ", to stay within " + limits + ": " + names);
    }
    return removed;
}
