// Tells the user's own files in the results folder from what the tests produced. The clean-up
// after a test deletes only the latter: a file that was in the folder before a test started, and
// that no earlier test of this agent made, is left alone (and named in one warning per build).
// GUI thread only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class ResultsFolderGuard {
  public:
    // The agent's own names in the results folder, never counted as the user's.
    static bool IsAgentName(const std::string& name);
    // Entries of the folder other than the agent's own names, sorted; empty for a missing folder.
    static std::vector<std::string> ForeignEntries(const std::string& folder);

    // Before a test starts: what lies in the folder now, apart from what earlier tests made and
    // left (no result, so no clean-up), is the user's.
    void BeginTest(const std::string& folder);
    // After the test ended: what is new since BeginTest was made by the test.
    void EndTest(const std::string& folder);
    // After the clean-up: forgets what the tests made that is gone now.
    void Cleaned(const std::string& folder);

    const std::set<std::string>& UserFiles() const { return m_userFiles; }
    bool IsUserFile(const std::string& name) const { return m_userFiles.count(name) > 0; }

    // "Left alone in the results folder ...: a.txt, b.xml" the first time user files are seen in
    // a build; empty otherwise.
    std::string TakeWarning(int64_t buildId);

    // The first "*.xml" regular file directly in the folder that a test made (Cucumber's result
    // before it is moved into place); empty when there is none.
    std::string FirstTestMadeXml(const std::string& folder) const;

  private:
    static std::set<std::string> Entries(const std::string& folder);

    std::string m_folder;
    std::set<std::string> m_before;
    std::set<std::string> m_testMade;
    std::set<std::string> m_userFiles;
    int64_t m_warnedBuild = 0;
};
