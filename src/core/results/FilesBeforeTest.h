// What lay at a test's result path and in its screenshots folder just before it started, told by
// the files' identity, not by their times. Comparing a file's modification time with the moment
// the test started trusted the wall clock twice (the file system stamps with it): stepped back
// during a test, a fresh result looked older than the test and was refused. A file the test made
// is either new at its path or was written since, which changes its identity below whatever the
// clock does.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

class FilesBeforeTest {
  public:
    // Remembers what lies at resultPath now (normally nothing: it was just cleared) and every
    // entry directly in screenshotsFolder. Forgets what was remembered before.
    void Take(const std::string& resultPath, const std::string& screenshotsFolder);
    // True when path holds something the test made or rewrote: nothing was there before, or what
    // is there now is another file, or the same file written since (size, modification or change
    // time differ). False when it is missing, or untouched since Take.
    bool MadeByTheTest(const std::string& path) const;

  private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Identity& other) const;
    };
    static bool Read(const std::string& path, Identity& identity);
    void Remember(const std::string& path);

    std::map<std::string, Identity> m_before;
};
