// A screenshots zip that a result carries, held open read-only. The descriptor keeps the bytes the
// result was made with: the clean-up after a post may delete the name, and the next test may write
// a new zip at the same path (always a new file, never in place), yet this one still reads whole.
// Nothing of it is ever held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class HeldZip {
  public:
    // Opens a regular file without following a link at the path and without blocking on a FIFO;
    // null with the reason in *error.
    static std::shared_ptr<const HeldZip> Open(const std::string& path, std::string* error);
    ~HeldZip();
    HeldZip(const HeldZip&) = delete;
    HeldZip& operator=(const HeldZip&) = delete;

    int Fd() const { return m_fd; }
    int64_t Size() const { return m_size; }
    const std::string& OpenedAt() const { return m_path; }
    // True while the path still names this very file (so it can be linked instead of copied).
    bool StillAt(const std::string& path) const;
    // Writes the whole file to a new file at target (which must not exist), linking when it can,
    // else copying in bounded pieces; synced. False with the reason in *error, nothing left behind.
    bool SaveAs(const std::string& target, std::string* error) const;

  private:
    HeldZip(int fd, int64_t size, uint64_t device, uint64_t inode, std::string path);
    int m_fd;
    int64_t m_size;
    uint64_t m_device;
    uint64_t m_inode;
    std::string m_path;
};
