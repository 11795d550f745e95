/*
 * Works on entry names alone: a snapshot taken before a test, minus the names credited to earlier
 * tests, gives the user's files, and a second snapshot after the test adds the new names to the
 * credited set. The calls go BeginTest, EndTest, then Cleaned once a clean-up has run. This state
 * belongs to one folder at a time, the one last given to BeginTest.
 */
#include "core/results/ResultsFolderGuard.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <iterator>

#include "core/log/LogText.h"
#include "core/results/SafeFiles.h"

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

bool ResultsFolderGuard::IsAgentName(const std::string& name) {
    return name == "SPEC.result.xml" || name == "screenshots" || name == "screenshots.zip" ||
           name == "archive";
}

std::set<std::string> ResultsFolderGuard::Entries(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !IsAgentName(name)) names.insert(name);
    }
    closedir(dir);
    return names;
}

std::vector<std::string> ResultsFolderGuard::ForeignEntries(const std::string& folder) {
    const std::set<std::string> names = Entries(folder);
    return {names.begin(), names.end()};
}

void ResultsFolderGuard::BeginTest(const std::string& folder) {
    if (folder != m_folder) {
        m_folder = folder;
        // Credited names mean nothing in another folder, so a change of folder starts from none.
        m_testMade.clear();
    }
    m_before = Entries(folder);
    m_userFiles.clear();
    // Both sets are sorted, as set_difference requires. With a.txt and r.xml present and r.xml
    // credited to an earlier test, only a.txt becomes a user file.
    std::set_difference(m_before.begin(), m_before.end(), m_testMade.begin(), m_testMade.end(),
                        std::inserter(m_userFiles, m_userFiles.end()));
}

void ResultsFolderGuard::EndTest(const std::string& folder) {
    if (folder != m_folder) return;
    // A user's file that the test overwrote is in m_before by name, so it stays the user's.
    for (const std::string& name : Entries(folder))
        if (!m_before.count(name)) m_testMade.insert(name);
}

void ResultsFolderGuard::Cleaned(const std::string& folder) {
    if (folder != m_folder) return;
    const std::set<std::string> now = Entries(folder);
    // A vanished name must be dropped, or a file the user later puts there under that name would
    // count as test-made.
    for (auto it = m_testMade.begin(); it != m_testMade.end();)
        it = now.count(*it) ? std::next(it) : m_testMade.erase(it);
}

std::string ResultsFolderGuard::TakeWarning(int64_t buildId) {
    if (m_userFiles.empty() || buildId == m_warnedBuild) return {};
    m_warnedBuild = buildId;
    std::string names;
    for (const std::string& name : m_userFiles) names += (names.empty() ? "" : ", ") + name;
    return CutForLog("Left alone in the results folder " + m_folder +
                     " (they were there before the test started): " + names);
}

std::string ResultsFolderGuard::FirstTestMadeXml(const std::string& folder) const {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // FNM_PERIOD keeps "*" from matching a leading dot, so hidden files are skipped.
        if (fnmatch("*.xml", name.c_str(), FNM_PERIOD) != 0 || IsUserFile(name)) continue;
        if (KindOf(Join(folder, name)) != EntryKind::Regular) continue;
        found = Join(folder, name);
        break;
    }
    closedir(dir);
    return found;
}
