/*
 * Turns result forms into checksummed entry files and back, and manages the folder they wait in.
 * Store saves the zip, then writes the entry under a dot name and renames it; List shows finished
 * entries, Load decodes one and opens its zip, and Remove or MoveInto takes the pair away. An
 * entry and its zip share a stem, so each step after Store finds the zip through the entry's path.
 * RemoveLeftovers clears what an interrupted sequence left behind.
 */
#include "core/delivery/Outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Format: a header line, then records "<key> <length>\n<bytes>\n", closed by an "end" record that
// carries a checksum of everything before it. Lengths make any byte in a value safe; the checksum
// catches a file cut short or damaged on disk.
// Version 1 carried the zip inside the entry; such entries are still read.
constexpr const char* kHeader = "tandrel-outbox 2\n";
constexpr const char* kHeaderV1 = "tandrel-outbox 1\n";
constexpr const char* kSuffix = ".result";
constexpr const char* kZipSuffix = ".zip";

uint64_t Checksum(const char* data, size_t size) {
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        // The cast matters: where char is signed, bytes from 0x80 up would be sign-extended and
        // give another hash.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Fixed width, so checksums can be compared as text: 255 becomes 00000000000000ff. Sixteen digits
// and the terminating null fill the buffer exactly.
std::string HexOf(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Key build_id with value 42 gives the line "build_id 2" and then the line "42". The length counts
// the value alone, not the newline that closes it.
void AddRecord(std::string& out, const std::string& key, const std::string& value) {
    out += key;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

// Takes an optional minus and then digits only; a plus sign, a blank or a lone minus is refused.
// value is set only on success.
bool ParseInt64(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size()) return false;
    int64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    value = start ? -v : v;
    return true;
}

// Loops because write may take only part of the bytes, and starts again when a signal interrupts
// it.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the last level only, so the parent must exist. A name already taken counts as success only
// when it is a folder.
bool MakePrivateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A rename or unlink changes the folder, not the file, so syncing the file alone would not keep
// the name through a power loss. Best effort: the caller is not told of a failure.
void SyncFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool EndsWith(const std::string& s, const std::string& end) {
    // The size test comes first, since the subtraction would wrap around for a string shorter than
    // the ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Tells apart results stored by one process in the same millisecond; atomic, so that threads
// storing at once get different numbers.
std::atomic<unsigned> g_sequence{0};

}  // namespace

Outbox::Outbox(std::string folder) : m_folder(std::move(folder)) {}

// "outbox/5-1-0.result" gives "outbox/5-1-0.zip"; a path without the entry suffix just gets the
// zip suffix added.
std::string Outbox::ZipPathOf(const std::string& entryPath) {
    const std::string stem =
        EndsWith(entryPath, kSuffix) ? entryPath.substr(0, entryPath.size() - std::strlen(kSuffix)) : entryPath;
    return stem + kZipSuffix;
}

// Only writes text and touches no file; the zip itself must already be saved by the caller under
// zipFile.
std::string Outbox::Encode(const ResultForm& form, const std::string& zipFile) {
    std::string out = kHeader;
    AddRecord(out, "created_ms", std::to_string(form.createdMs));
    // Readers that do not know these skip them; without them the age is told by the wall clock.
    if (!form.createdBootId.empty() && form.createdBootMs >= 0) {
        AddRecord(out, "boot_id", form.createdBootId);
        AddRecord(out, "boot_ms", std::to_string(form.createdBootMs));
    }
    AddRecord(out, "url", form.url);
    AddRecord(out, "build_id", std::to_string(form.buildId));
    AddRecord(out, "spec_id", std::to_string(form.specId));
    AddRecord(out, "spec_file", form.specFile);
    // Name and value are two records tied by order alone: DecodeEntry gives a value to the last
    // field before it, so nothing may come between that would split the pair.
    for (const FormField& field : form.fields) {
        AddRecord(out, "field", field.name);
        AddRecord(out, "value", field.value);
    }
    if (form.zip && !zipFile.empty()) {
        AddRecord(out, "zip_name", form.zipName);
        AddRecord(out, "zip_file", zipFile);
        AddRecord(out, "zip_size", std::to_string(form.zip->Size()));
    }
    // The checksum is computed before AddRecord appends anything, so it covers the bytes up to the
    // start of the end record, the same range DecodeEntry checks.
    AddRecord(out, "end", HexOf(Checksum(out.data(), out.size())));
    return out;
}

namespace {

// What an entry says about its zip, kept apart from the form until LoadFrom has opened the file. A
// size of -1 means that no zip_size record was read.
struct ZipRecords {
    std::string file;
    int64_t size = -1;
    bool hasInline = false;
    std::string inlineBytes;  // version 1
};

// Parses into local values and moves them out only at the end, so a failure leaves form and zip as
// they were.
bool DecodeEntry(const std::string& bytes, ResultForm& form, ZipRecords& zip, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::string header = kHeader;
    // compare stops at the end of bytes, so input shorter than the header simply differs, and
    // empty input is refused here.
    if (bytes.compare(0, header.size(), header) != 0) {
        header = kHeaderV1;
        if (bytes.compare(0, header.size(), header) != 0) return fail("not an outbox entry");
    }
    ResultForm read;
    ZipRecords zipRead;
    // These tell a missing record from one whose value happens to be 0 or empty.
    bool haveCreated = false, haveUrl = false, haveBuild = false, haveSpec = false;
    size_t pos = header.size();
    while (true) {
        const size_t recordStart = pos;
        const size_t lineEnd = bytes.find('\n', pos);
        if (lineEnd == std::string::npos) return fail("cut short");
        const std::string line = bytes.substr(pos, lineEnd - pos);
        const size_t blank = line.find(' ');
        int64_t length = 0;
        if (blank == std::string::npos || !ParseInt64(line.substr(blank + 1), length) || length < 0)
            return fail("damaged record header");
        const std::string key = line.substr(0, blank);
        pos = lineEnd + 1;
        // Compared with what remains rather than added to pos, so a huge length cannot overflow.
        // One byte must be left for the closing newline: with 5 bytes remaining, length 4 passes
        // and length 5 is cut short.
        if (static_cast<uint64_t>(length) > bytes.size() - pos || bytes.size() - pos - length < 1)
            return fail("cut short");
        std::string value = bytes.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        if (bytes[pos] != '\n') return fail("damaged record");
        ++pos;

        if (key == "end") {
            // recordStart is where the end record begins, so the sum leaves out the record that
            // carries it.
            if (value != HexOf(Checksum(bytes.data(), recordStart))) return fail("checksum mismatch");
            if (pos != bytes.size()) return fail("data after the end");
            break;
        }
        int64_t number = 0;
        if (key == "created_ms") {
            if (!ParseInt64(value, number)) return fail("bad created_ms");
            read.createdMs = number;
            haveCreated = true;
        } else if (key == "boot_id") {
            read.createdBootId = value;
        } else if (key == "boot_ms") {
            // Negative is refused because -1 in the form stands for an unknown boot clock.
            if (!ParseInt64(value, number) || number < 0) return fail("bad boot_ms");
            read.createdBootMs = number;
        } else if (key == "url") {
            read.url = value;
            haveUrl = true;
        } else if (key == "build_id" || key == "spec_id") {
            if (!ParseInt64(value, number))
                return fail("bad " + key);
            (key == "build_id" ? read.buildId : read.specId) = number;
            (key == "build_id" ? haveBuild : haveSpec) = true;
        } else if (key == "spec_file") {
            read.specFile = value;
        } else if (key == "field") {
            // The field starts with an empty value, which stays if no value record follows.
            read.fields.push_back({value, std::string()});
        } else if (key == "value") {
            if (read.fields.empty()) return fail("value without a field");
            read.fields.back().value = value;
        } else if (key == "zip_name") {
            read.zipName = value;
        } else if (key == "zip_file") {
            // A plain name beside the entry; anything else is no file of ours.
            if (value.empty() || value.find('/') != std::string::npos || value[0] == '.')
                return fail("bad zip_file");
            zipRead.file = value;
        } else if (key == "zip_size") {
            if (!ParseInt64(value, number) || number < 0) return fail("bad zip_size");
            zipRead.size = number;
        } else if (key == "zip") {
            // Moved, not copied, since a whole zip may be in here. The record is taken by its key,
            // whichever header the entry has.
            zipRead.inlineBytes = std::move(value);
            zipRead.hasInline = true;
        }
        // Unknown keys are skipped: a newer agent may add some.
    }
    // The boot records are not required; without them the form keeps its defaults and its age goes
    // by the wall clock.
    if (!haveCreated || !haveUrl || !haveBuild || !haveSpec || read.fields.empty())
        return fail("incomplete entry");
    if (!zipRead.file.empty() && zipRead.size < 0) return fail("zip_file without zip_size");
    form = std::move(read);
    zip = std::move(zipRead);
    return true;
}

}  // namespace

// Checks and parses the entry alone: the zip records are dropped and form.zip is null afterwards.
// Load is the way to get the zip as well.
bool Outbox::Decode(const std::string& bytes, ResultForm& form, std::string* error) {
    ZipRecords zip;
    return DecodeEntry(bytes, form, zip, error);
}

// Every failure after the zip is saved removes it again, along with the temporary file if that was
// made, so a failed call leaves no pair half stored.
std::string Outbox::Store(const ResultForm& form, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why + ": " + std::strerror(errno);
        return std::string();
    };
    if (!MakePrivateFolder(m_folder)) return fail("cannot create folder " + m_folder);
    char stem[96];
    // Padding to 16 digits makes name order equal time order: 1700000000000 gives
    // 0001700000000000, followed by the process id and the sequence number.
    std::snprintf(stem, sizeof stem, "%016" PRId64 "-%d-%u", form.createdMs, static_cast<int>(getpid()),
                  g_sequence.fetch_add(1));
    const std::string path = m_folder + "/" + stem + kSuffix;
    // The leading dot hides it from List, and together with .tmp it lets RemoveLeftovers recognise
    // it after a crash. Being in the same folder, it can be renamed into place in one step.
    const std::string temporary = m_folder + "/." + stem + kSuffix + ".tmp";
    std::string zipFile;
    if (form.zip) {
        // The zip goes first and under its final name: an entry never points at a zip not there.
        zipFile = std::string(stem) + kZipSuffix;
        std::string why;
        if (!form.zip->SaveAs(m_folder + "/" + zipFile, &why)) {
            // SaveAs has already put the system's reason in its text, so fail, which would add
            // errno again, is not used.
            if (error) *error = why;
            return std::string();
        }
    }
    auto dropZip = [&] {
        if (!zipFile.empty()) unlink((m_folder + "/" + zipFile).c_str());
    };
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The message is built before dropZip, whose unlink could change errno.
        const std::string reply = fail("cannot open file " + temporary);
        dropZip();
        return reply;
    }
    // The entry holds the result and possibly tokens in the document: the owner's eyes only.
    const bool written = WriteAll(fd, Encode(form, zipFile)) && fsync(fd) == 0;
    // Saved because close may change errno before the message is made.
    const int savedErrno = errno;
    close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Restored only for a failed write; when the rename failed, errno is already the rename's.
        if (!written) errno = savedErrno;
        const std::string reply = fail("cannot write file " + temporary);
        unlink(temporary.c_str());
        dropZip();
        return reply;
    }
    // Makes the new names of both the zip and the entry last, as they lie in the same folder.
    SyncFolder(m_folder);
    return path;
}

// A missing folder gives an empty list, the normal state before the first Store. The entries are
// not opened here, so a listed one may still fail to load or be gone by then.
std::vector<std::string> Outbox::List() const {
    std::vector<std::string> names;
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Leaves out temporary files by their dot, and zips and the subfolders by their ending.
        if (name.empty() || name[0] == '.' || !EndsWith(name, kSuffix)) continue;
        struct stat st;
        if (stat((m_folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = m_folder + "/" + name;
    return names;
}

bool Outbox::Load(const std::string& path, ResultForm& form, std::string* error) const {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link; LoadFrom
    // then checks the type on the descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = std::string("cannot open file: ") + std::strerror(errno);
        return false;
    }
    const bool ok = LoadFrom(fd, path, form, error);
    close(fd);
    return ok;
}

// Reads through the descriptor that carries the lock, so the bytes are those of the claimed file
// even if its name has changed hands. The claim keeps ownership of the descriptor.
bool Outbox::Load(const OutboxClaim& claim, ResultForm& form, std::string* error) const {
    return LoadFrom(claim.Fd(), claim.Path(), form, error);
}

// Reads and decodes the entry, then finds its zip from path. fd stays open for the caller, and
// form is set only when everything succeeded.
bool Outbox::LoadFrom(int fd, const std::string& path, ResultForm& form, std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    // Checked before anything is read: a huge file must not be taken into memory to be refused.
    if (st.st_size > kMaxEntryBytes)
        return fail("larger than " + std::to_string(kMaxEntryBytes) + " bytes (" + std::to_string(st.st_size) +
                    " bytes)");
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        // Reading by offset starts at byte 0 whatever the descriptor's position, so one claim can
        // be loaded more than once.
        const ssize_t n = pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("read error: ") + std::strerror(errno));
        // The file became shorter after fstat; the buffer is trimmed to what was read and
        // DecodeEntry judges it.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    ResultForm read;
    ZipRecords zip;
    if (!DecodeEntry(bytes, read, zip, error)) return false;
    const std::string zipPath = ZipPathOf(path);
    // Inline bytes count only when no zip_file is named. The entry itself is not rewritten, so
    // each load of it puts the zip file in place again.
    if (zip.hasInline && zip.file.empty()) {
        // An entry of the first format: its zip becomes a file beside it, as entries have now.
        const std::string temporary = m_folder + "/." + BaseName(zipPath) + ".tmp";
        // A leftover from an earlier try would make the O_EXCL open below fail.
        unlink(temporary.c_str());
        const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool written = out >= 0 && WriteAll(out, zip.inlineBytes) && fsync(out) == 0;
        if (out >= 0) close(out);
        if (!written || std::rename(temporary.c_str(), zipPath.c_str()) != 0) {
            unlink(temporary.c_str());
            return fail(std::string("cannot write its zip beside it: ") + std::strerror(errno));
        }
        zip.file = BaseName(zipPath);
        zip.size = static_cast<int64_t>(zip.inlineBytes.size());
    }
    if (!zip.file.empty()) {
        // Remove and MoveInto derive the zip's name from the entry's, so an entry may use only the
        // zip that shares its stem.
        if (zip.file != BaseName(zipPath)) return fail("zip_file names another entry's zip");
        std::string why;
        // The form now holds the zip open, so it can still be read after Remove has deleted the
        // name.
        read.zip = HeldZip::Open(zipPath, &why);
        if (!read.zip) return fail("screenshots zip missing (" + why + ")");
        if (read.zip->Size() != zip.size)
            return fail("screenshots zip has " + std::to_string(read.zip->Size()) + " bytes, not " +
                        std::to_string(zip.size));
    }
    form = std::move(read);
    return true;
}

bool Outbox::Remove(const std::string& path) const {
    // The entry first: a zip without its entry is a leftover, an entry without its zip would be
    // set aside as unreadable.
    if (unlink(path.c_str()) != 0) return false;
    // The result is ignored because an entry need not have a zip.
    unlink(ZipPathOf(path).c_str());
    SyncFolder(m_folder);
    return true;
}

// Both files keep their base names, so ZipPathOf still finds the zip from the returned path. This
// works by rename, so folder must be on the outbox's file system.
std::string Outbox::MoveInto(const std::string& path, const std::string& folder) const {
    if (!MakePrivateFolder(folder)) return std::string();
    const std::string target = folder + "/" + BaseName(path);
    const std::string zip = ZipPathOf(path);
    struct stat st;
    // An entry without a zip skips this step.
    if (lstat(zip.c_str(), &st) == 0) std::rename(zip.c_str(), (folder + "/" + BaseName(zip)).c_str());
    if (std::rename(path.c_str(), target.c_str()) != 0) return std::string();
    SyncFolder(m_folder);
    return target;
}

// While Store is running, its zip has no entry yet and looks like an orphan. The age limit
// protects it, so olderThanMs must be longer than a Store can take.
void Outbox::RemoveLeftovers(int64_t olderThanMs) const {
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return;
    const int64_t now = WallClockMs();
    // Names are collected first, so that no file is deleted while the folder is still being read.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        const bool temporary = name.size() >= 2 && name[0] == '.' && EndsWith(name, ".tmp");
        // A zip whose entry was never renamed into place (or was removed before it).
        const bool orphanZip = !name.empty() && name[0] != '.' && EndsWith(name, kZipSuffix) &&
                               access((m_folder + "/" + name.substr(0, name.size() - std::strlen(kZipSuffix)) +
                                       kSuffix)
                                          .c_str(),
                                      F_OK) != 0;
        // Finished entries, zips that have one and files of other kinds stay.
        if (!temporary && !orphanZip) continue;
        const std::string path = m_folder + "/" + name;
        struct stat st;
        // ctime: a zip linked in a moment ago keeps the old mtime of the test's zip.
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            now - static_cast<int64_t>(st.st_ctime) * 1000 > olderThanMs)
            unlink(path.c_str());
    }
}
