// A test's output past the first megabyte or so lives on disk rather than in the agent's memory:
// a file in the temp folder that is unlinked as soon as it is made, so it disappears when its
// last reader lets go, and also when the agent quits or dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SpoolFile {
  public:
    // Null when no file can be made in the folder (the caller keeps its bytes in memory).
    static std::shared_ptr<SpoolFile> Create(const std::string& folder);
    // TMPDIR, else /tmp.
    static std::string DefaultFolder();
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Appends the bytes at the end; the offset they start at, or -1 when they were not all written
    // (the file's end is then where it was).
    int64_t Append(const char* data, size_t size);
    // Bytes read into `into`; fewer than `size` only when the file cannot be read.
    size_t ReadAt(uint64_t offset, char* into, size_t size) const;
    uint64_t Size() const { return m_size; }
    int Descriptor() const { return m_fd; }

  private:
    explicit SpoolFile(int fd) : m_fd(fd) {}
    int m_fd;
    uint64_t m_size = 0;
};
