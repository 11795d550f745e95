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
constexpr const char* kHeader = "tandrel-outbox 1\n";
constexpr const char* kSuffix = ".result";

uint64_t Checksum(const char* data, size_t size) {
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string HexOf(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

void AddRecord(std::string& out, const std::string& key, const std::string& value) {
    out += key;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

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

bool MakePrivateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SyncFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::atomic<unsigned> g_sequence{0};

}  // namespace

Outbox::Outbox(std::string folder) : m_folder(std::move(folder)) {}

std::string Outbox::Encode(const ResultForm& form) {
    std::string out = kHeader;
    AddRecord(out, "created_ms", std::to_string(form.createdMs));
    AddRecord(out, "url", form.url);
    AddRecord(out, "build_id", std::to_string(form.buildId));
    AddRecord(out, "spec_id", std::to_string(form.specId));
    AddRecord(out, "spec_file", form.specFile);
    for (const FormField& field : form.fields) {
        AddRecord(out, "field", field.name);
        AddRecord(out, "value", field.value);
    }
    if (form.hasZip) {
        AddRecord(out, "zip_name", form.zipName);
        AddRecord(out, "zip", form.zipBytes);
    }
    AddRecord(out, "end", HexOf(Checksum(out.data(), out.size())));
    return out;
}

bool Outbox::Decode(const std::string& bytes, ResultForm& form, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const std::string header = kHeader;
    if (bytes.compare(0, header.size(), header) != 0) return fail("not an outbox entry");
    ResultForm read;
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
        if (static_cast<uint64_t>(length) > bytes.size() - pos || bytes.size() - pos - length < 1)
            return fail("cut short");
        std::string value = bytes.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        if (bytes[pos] != '\n') return fail("damaged record");
        ++pos;

        if (key == "end") {
            if (value != HexOf(Checksum(bytes.data(), recordStart))) return fail("checksum mismatch");
            if (pos != bytes.size()) return fail("data after the end");
            break;
        }
        int64_t number = 0;
        if (key == "created_ms") {
            if (!ParseInt64(value, number)) return fail("bad created_ms");
            read.createdMs = number;
            haveCreated = true;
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
            read.fields.push_back({value, std::string()});
        } else if (key == "value") {
            if (read.fields.empty()) return fail("value without a field");
            read.fields.back().value = value;
        } else if (key == "zip_name") {
            read.zipName = value;
        } else if (key == "zip") {
            read.zipBytes = value;
            read.hasZip = true;
        }
        // Unknown keys are skipped: a newer agent may add some.
    }
    if (!haveCreated || !haveUrl || !haveBuild || !haveSpec || read.fields.empty())
        return fail("incomplete entry");
    form = std::move(read);
    return true;
}

std::string Outbox::Store(const ResultForm& form, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why + ": " + std::strerror(errno);
        return std::string();
    };
    if (!MakePrivateFolder(m_folder)) return fail("cannot create folder " + m_folder);
    char name[96];
    std::snprintf(name, sizeof name, "%016" PRId64 "-%d-%u%s", form.createdMs, static_cast<int>(getpid()),
                  g_sequence.fetch_add(1), kSuffix);
    const std::string path = m_folder + "/" + name;
    const std::string temporary = m_folder + "/." + name + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open file " + temporary);
    // The entry holds the result and possibly tokens in the document: the owner's eyes only.
    const bool written = WriteAll(fd, Encode(form)) && fsync(fd) == 0;
    const int savedErrno = errno;
    close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written) errno = savedErrno;
        const std::string reply = fail("cannot write file " + temporary);
        unlink(temporary.c_str());
        return reply;
    }
    SyncFolder(m_folder);
    return path;
}

std::vector<std::string> Outbox::List() const {
    std::vector<std::string> names;
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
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
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        if (error) *error = std::string("cannot open file: ") + std::strerror(errno);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    const bool readError = std::ferror(in);
    std::fclose(in);
    if (readError) {
        if (error) *error = "read error";
        return false;
    }
    return Decode(bytes, form, error);
}

bool Outbox::Remove(const std::string& path) const {
    if (unlink(path.c_str()) != 0) return false;
    SyncFolder(m_folder);
    return true;
}

std::string Outbox::MoveInto(const std::string& path, const std::string& folder) const {
    if (!MakePrivateFolder(folder)) return std::string();
    const std::string target = folder + "/" + BaseName(path);
    if (std::rename(path.c_str(), target.c_str()) != 0) return std::string();
    SyncFolder(m_folder);
    return target;
}

void Outbox::RemoveLeftovers(int64_t olderThanMs) const {
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return;
    const int64_t now = WallClockMs();
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != '.' || !EndsWith(name, ".tmp")) continue;
        const std::string path = m_folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && now - static_cast<int64_t>(st.st_mtime) * 1000 > olderThanMs)
            unlink(path.c_str());
    }
    closedir(dir);
}
