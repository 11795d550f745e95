// Results the server could not be reached for, kept on disk until they are sent: one file per
// result in <configuration folder>/outbox, readable by the owner only. A file appears only
// complete (written under a temporary name, synced, then renamed), so a crash leaves either the
// whole entry or none; a file that still does not read back is moved aside, never sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/delivery/ResultForm.h"

class Outbox {
  public:
    explicit Outbox(std::string folder);

    const std::string& Folder() const { return m_folder; }
    std::string ExpiredFolder() const { return m_folder + "/expired"; }
    std::string UnreadableFolder() const { return m_folder + "/unreadable"; }

    // Keeps the form; the path of the new entry, or "" with the reason in *error.
    std::string Store(const ResultForm& form, std::string* error);

    // Entry paths, oldest first (names begin with the creation time).
    std::vector<std::string> List() const;
    int Count() const { return static_cast<int>(List().size()); }

    // False with the reason when the file is missing, cut short or damaged.
    bool Load(const std::string& path, ResultForm& form, std::string* error) const;
    bool Remove(const std::string& path) const;
    // Moves an entry into a subfolder (created 0700 when missing); the new path, or "".
    std::string MoveInto(const std::string& path, const std::string& folder) const;
    // Temporary files left by a writer that died before its rename.
    void RemoveLeftovers(int64_t olderThanMs) const;

    // The file format, for tests.
    static std::string Encode(const ResultForm& form);
    static bool Decode(const std::string& bytes, ResultForm& form, std::string* error);

  private:
    std::string m_folder;
};
