#include "core/results/FilesBeforeTest.h"

#include <dirent.h>

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool FilesBeforeTest::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

bool FilesBeforeTest::Read(const std::string& path, Identity& identity) {
    struct stat info;
    // The entry itself: a link put in place of a file is another entry.
    if (lstat(path.c_str(), &info) != 0) return false;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
    identity.changed = info.st_ctim;
    return true;
}

void FilesBeforeTest::Remember(const std::string& path) {
    Identity identity;
    if (Read(path, identity)) m_before[path] = identity;
}

void FilesBeforeTest::Take(const std::string& resultPath, const std::string& screenshotsFolder) {
    m_before.clear();
    Remember(resultPath);
    DIR* dir = opendir(screenshotsFolder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        Remember(!screenshotsFolder.empty() && screenshotsFolder.back() == '/'
                     ? screenshotsFolder + name
                     : screenshotsFolder + "/" + name);
    }
    closedir(dir);
}

bool FilesBeforeTest::MadeByTheTest(const std::string& path) const {
    Identity now;
    if (!Read(path, now)) return false;
    auto before = m_before.find(path);
    return before == m_before.end() || !(before->second == now);
}
