// Shared helpers for the test binaries.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// A fresh folder under the system temporary folder, removed (recursively) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets an environment variable for the lifetime of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);  // nullptr: unset
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// Every entry under $HOME/.tandrel with its size and modification time, one per line ("absent"
// when there is no such folder): compared before and after a test run.
std::string UserConfigFolderState();

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Runs the wx event loop until pred() is true or the timeout passes; returns pred().
bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs);
// Runs the wx event loop for the given time.
void RunLoopFor(int ms);

// Captures what is written to stdout (fd 1) between construction and Text().
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    std::string Text();  // stops capturing and returns what was written
    std::string Peek() const;  // what was written so far; capturing goes on

private:
    int m_saved = -1;
    std::string m_file;
    bool m_done = false;
    std::string m_text;
};

}  // namespace testsupport
