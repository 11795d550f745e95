// Results the server could not be reached for, kept on disk until they are sent: one file per
// result in <configuration folder>/outbox, readable by the owner only, and beside it the result's
// screenshots zip as a file of its own (never inside the entry, so an entry stays small and is
// read whole without regard to the zip). An entry appears only complete (its zip first, then the
// entry written under a temporary name, synced, then renamed), so a crash leaves either the whole
// entry or none; a file that still does not read back is moved aside, never sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/delivery/OutboxClaim.h"
#include "core/delivery/ResultForm.h"

class Outbox {
  public:
    // An entry larger than this is refused before anything of it is read.
    static constexpr int64_t kMaxEntryBytes = 256LL * 1024 * 1024;

    explicit Outbox(std::string folder);

    const std::string& Folder() const { return m_folder; }
    std::string ExpiredFolder() const { return m_folder + "/expired"; }
    std::string UnreadableFolder() const { return m_folder + "/unreadable"; }

    // Keeps the form (and its zip, linked when it lies on the same file system, else copied);
    // the path of the new entry, or "" with the reason in *error.
    std::string Store(const ResultForm& form, std::string* error);

    // Entry paths, oldest first (names begin with the creation time).
    std::vector<std::string> List() const;
    int Count() const { return static_cast<int>(List().size()); }

    // False with the reason when the file is missing, too large, cut short or damaged, or its zip
    // is missing or of another size than recorded.
    bool Load(const std::string& path, ResultForm& form, std::string* error) const;
    bool Load(const OutboxClaim& claim, ResultForm& form, std::string* error) const;
    // Removes the entry and its zip.
    bool Remove(const std::string& path) const;
    // Moves an entry and its zip into a subfolder (created 0700 when missing); the new path, or "".
    std::string MoveInto(const std::string& path, const std::string& folder) const;
    // Temporary files left by a writer that died before its rename, and zips whose entry is gone.
    void RemoveLeftovers(int64_t olderThanMs) const;

    // The file format, for tests. zipFile names the zip beside the entry ("" without one).
    static std::string Encode(const ResultForm& form, const std::string& zipFile = "");
    static bool Decode(const std::string& bytes, ResultForm& form, std::string* error);
    // The zip beside an entry.
    static std::string ZipPathOf(const std::string& entryPath);

  private:
    bool LoadFrom(int fd, const std::string& path, ResultForm& form, std::string* error) const;
    std::string m_folder;
};
