// One outbox entry taken by this agent: an exclusive lock on the entry's file, held for as long as
// the claim lives. Two agents that share an outbox folder (a shared home) therefore never send the
// same entry at once, and an entry the other one has sent and removed meanwhile is not sent again.
// The lock goes with the process, so a killed agent leaves no entry claimed.
#pragma once

#include <memory>
#include <string>

class OutboxClaim {
  public:
    // Null when the entry is gone, is not a regular file, or another process holds it.
    static std::unique_ptr<OutboxClaim> Take(const std::string& path);
    ~OutboxClaim();
    OutboxClaim(const OutboxClaim&) = delete;
    OutboxClaim& operator=(const OutboxClaim&) = delete;

    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd; }

  private:
    OutboxClaim(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd;
    std::string m_path;
};
