#include "FakeBuildServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

using nlohmann::json;

namespace {

// An answer as planned, before anything is sent. hasStatus and hasBody tell a scripted value from
// a default, so a script entry that sets just a delay leaves the regular status and body in place.
struct Answer {
    int status = 200;
    bool hasStatus = false;
    bool hasBody = false;
    std::string body;
    std::string contentType;
    int delayMs = 0;
    bool drop = false;
    // Negative means no padding. The parser accepts 2 and up, the length of an empty JSON object.
    long padTo = -1;
    // Above zero, an endless stream of single bytes takes the place of the body.
    int dripMs = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
};

// Random trouble on report POSTs, drawn per request from a seeded generator.
struct ReportFaults {
    bool on = false;
    unsigned seed = 1;
    long attempts = 2;  // only the first N posts of each (build, spec) are touched
    // Chances from 0 to 1 that share a single draw, so their sum must not exceed 1; what is left
    // over is the chance of no fault.
    double error = 0, drop = 0, delay = 0;
    int delayMs = 2000;
};

// Applies to an endpoint's requests number first to last, both ends included, counting from 1.
struct ScriptEntry {
    long first = 0;
    long last = 0;  // < 0: no upper end
    Answer answer;
};

// One part of a multipart post, held in memory as a whole.
struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string data;
};

// The id is kept as text so that a JSON number in the scenario and the text of a posted form field
// compare equal.
struct TestEntry {
    std::string specFile;
    std::string specId;
};

// Scenario errors leave through here as std::invalid_argument. Since it does not return, callers
// can use it as a guard and rely on the checked condition afterwards.
[[noreturn]] void Invalid(const std::string& what) { throw std::invalid_argument("scenario: " + what); }

// Refuses unknown keys, so that a misspelt option fails at once instead of being silently ignored.
// It also proves the value is an object, which callers need before they look up members.
void CheckKeys(const json& object, const std::string& where, const std::set<std::string>& allowed) {
    if (!object.is_object()) Invalid(where + " must be an object");
    for (const auto& item : object.items())
        if (!allowed.count(item.key())) Invalid("unknown key \"" + item.key() + "\" in " + where);
}

// Takes JSON integers alone: 5.0 is a floating-point value to the library and is refused, as is
// anything below min.
long ReadInteger(const json& value, const std::string& where, long min) {
    if (!value.is_number_integer() || value.get<long>() < min)
        Invalid(where + " must be an integer >= " + std::to_string(min));
    return value.get<long>();
}

// A JSON string goes out as it is; any other JSON value is serialised.
void SetBody(Answer& answer, const json& body) {
    answer.hasBody = true;
    if (body.is_string()) {
        answer.body = body.get<std::string>();
        answer.contentType = "text/plain";
    } else {
        answer.body = body.dump();
        answer.contentType = "application/json";
    }
}

ScriptEntry ParseScriptEntry(const json& entry, const std::string& where) {
    CheckKeys(entry, where,
              {"count", "status", "body", "content_type", "delay_ms", "drop", "pad_to", "drip_ms", "headers"});
    ScriptEntry script;
    if (!entry.contains("count")) Invalid(where + " needs \"count\"");
    const json& count = entry["count"];
    if (count.is_array()) {
        if (count.size() != 2) Invalid(where + ".count must be N or [first, last]");
        script.first = ReadInteger(count[0], where + ".count[0]", 1);
        // A null end leaves the range open: [3, null] covers the third request and all later ones.
        // Otherwise the start serves as the minimum for the end, so a range cannot run backwards.
        script.last = count[1].is_null() ? -1 : ReadInteger(count[1], where + ".count[1]", script.first);
    } else {
        // A plain N covers the Nth request alone.
        script.first = script.last = ReadInteger(count, where + ".count", 1);
    }
    Answer& answer = script.answer;
    if (entry.contains("status")) {
        answer.status = static_cast<int>(ReadInteger(entry["status"], where + ".status", 100));
        answer.hasStatus = true;
    }
    if (entry.contains("body")) SetBody(answer, entry["body"]);
    // Read after the body, because SetBody puts in a content type of its own that this one has to
    // replace.
    if (entry.contains("content_type")) {
        if (!entry["content_type"].is_string()) Invalid(where + ".content_type must be a string");
        answer.contentType = entry["content_type"].get<std::string>();
    }
    if (entry.contains("delay_ms"))
        answer.delayMs = static_cast<int>(ReadInteger(entry["delay_ms"], where + ".delay_ms", 0));
    if (entry.contains("drop")) {
        if (!entry["drop"].is_boolean()) Invalid(where + ".drop must be true or false");
        answer.drop = entry["drop"].get<bool>();
    }
    if (entry.contains("pad_to")) answer.padTo = ReadInteger(entry["pad_to"], where + ".pad_to", 2);
    if (entry.contains("drip_ms"))
        answer.dripMs = static_cast<int>(ReadInteger(entry["drip_ms"], where + ".drip_ms", 1));
    if (entry.contains("headers")) {
        if (!entry["headers"].is_object()) Invalid(where + ".headers must be an object");
        for (const auto& header : entry["headers"].items()) {
            if (!header.value().is_string()) Invalid(where + ".headers values must be strings");
            answer.headers.emplace_back(header.key(), header.value().get<std::string>());
        }
    }
    return script;
}

// Keeps the entries in the order given, which matters because FindScript takes the first that
// matches. Other is not among the accepted names, so requests that belong to no endpoint cannot be
// scripted.
std::vector<ScriptEntry> ParseScript(const json& answers, const std::string& endpoint) {
    const std::string where = "scripts." + endpoint;
    if (endpoint != FakeBuildServer::Building && endpoint != FakeBuildServer::NextTest &&
        endpoint != FakeBuildServer::Report && endpoint != FakeBuildServer::Version &&
        endpoint != FakeBuildServer::Release)
        Invalid("unknown endpoint \"" + endpoint + "\" in scripts");
    if (!answers.is_array()) Invalid(where + " must be an array");
    std::vector<ScriptEntry> script;
    for (size_t i = 0; i < answers.size(); ++i)
        script.push_back(ParseScriptEntry(answers[i], where + "[" + std::to_string(i) + "]"));
    return script;
}

// Brings an id to the text form in which it is compared with URL segments and form fields.
// Anything but a string or a number gives an empty text, which callers treat as no id.
std::string IdText(const json& id) {
    if (id.is_string()) return id.get<std::string>();
    // Must come before the signed test, which is true for unsigned values as well:
    // 18446744073709551615 read as a signed number would come out as -1.
    if (id.is_number_unsigned()) return std::to_string(id.get<unsigned long long>());
    if (id.is_number_integer()) return std::to_string(id.get<long long>());
    if (id.is_number()) {  // the agent truncates a fractional build id
        const double value = id.get<double>();
        // The limits lie just inside the range of long long, beyond which the cast is undefined.
        // The cast cuts off the fraction, so 12.9 becomes "12".
        if (value > -9.2e18 && value < 9.2e18) return std::to_string(static_cast<long long>(value));
        return id.dump();  // no agent can hold it; it only has to differ from every real id
    }
    return std::string();
}

// The order of the array is the order in which next_test hands the tests out. The ids 7 and "7"
// both end up as "7"; an empty id is refused.
std::vector<TestEntry> ParseTests(const json& tests) {
    if (!tests.is_array()) Invalid("tests must be an array");
    std::vector<TestEntry> entries;
    for (size_t i = 0; i < tests.size(); ++i) {
        const std::string where = "tests[" + std::to_string(i) + "]";
        CheckKeys(tests[i], where, {"spec_file", "spec_id"});
        if (!tests[i].contains("spec_file") || !tests[i]["spec_file"].is_string())
            Invalid(where + ".spec_file must be a string");
        if (!tests[i].contains("spec_id") || IdText(tests[i]["spec_id"]).empty())
            Invalid(where + ".spec_id must be a number or a string");
        entries.push_back({tests[i]["spec_file"].get<std::string>(), IdText(tests[i]["spec_id"])});
    }
    return entries;
}

// A missing key means a chance of 0.
double ReadChance(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) return 0;
    const json& value = object[key];
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1)
        Invalid(where + "." + key + " must be a number from 0 to 1");
    return value.get<double>();
}

// The mere presence of the object switches the faults on; keys left out keep the defaults of
// ReportFaults.
ReportFaults ParseReportFaults(const json& faults) {
    const std::string where = "report_faults";
    CheckKeys(faults, where, {"seed", "attempts", "error", "drop", "delay", "delay_ms"});
    ReportFaults parsed;
    parsed.on = true;
    if (faults.contains("seed"))
        parsed.seed = static_cast<unsigned>(ReadInteger(faults["seed"], where + ".seed", 0));
    if (faults.contains("attempts"))
        parsed.attempts = ReadInteger(faults["attempts"], where + ".attempts", 0);
    parsed.error = ReadChance(faults, "error", where);
    parsed.drop = ReadChance(faults, "drop", where);
    parsed.delay = ReadChance(faults, "delay", where);
    if (parsed.error + parsed.drop + parsed.delay > 1)
        Invalid(where + ": error + drop + delay must not exceed 1");
    if (faults.contains("delay_ms"))
        parsed.delayMs = static_cast<int>(ReadInteger(faults["delay_ms"], where + ".delay_ms", 0));
    return parsed;
}

// The start is the minimum for the end. Equal values pass and give an empty window, which drops
// nothing.
std::pair<long, long> ParseOutage(const json& outage) {
    CheckKeys(outage, "report_outage", {"from_ms", "to_ms"});
    if (!outage.contains("from_ms") || !outage.contains("to_ms"))
        Invalid("report_outage needs \"from_ms\" and \"to_ms\"");
    const long from = ReadInteger(outage["from_ms"], "report_outage.from_ms", 0);
    return {from, ReadInteger(outage["to_ms"], "report_outage.to_ms", from)};
}

// Null is a valid build and means there is none to hand out.
json ParseBuild(const json& build) {
    if (!build.is_null() && !build.is_object()) Invalid("build must be an object or null");
    return build;
}

// Grows a JSON object answer to exactly `size` bytes with a "padding" member, so scenarios can
// ask for answers of a given length without spelling them out.
void PadBody(Answer& answer) {
    if (answer.padTo < 0) return;
    // Parsed with exceptions off: text that is not JSON gives a discarded value, which is not an
    // object, so such an answer goes out unpadded.
    json object = json::parse(answer.body, nullptr, false);
    if (!object.is_object()) return;
    object["padding"] = "";
    // Measured with the empty member already in place, so that each 'x' adds exactly one byte.
    // With pad_to 30, {"a":1} has 20 bytes once the empty padding is in, and 10 more are filled
    // in.
    const size_t base = object.dump().size();
    // The answer is already too long to hit the size. Its body has not been touched yet, so it
    // goes out as it was.
    if (base > static_cast<size_t>(answer.padTo)) return;
    object["padding"] = std::string(static_cast<size_t>(answer.padTo) - base, 'x');
    answer.body = object.dump();
}

// Runs of '/' count as one, so an agent URL that ends in '/' still reaches the endpoints.
std::string NormalisePrefix(const std::string& prefix) {
    // "//ci///a/" becomes "/ci/a". A lone "/" becomes empty, so it compares equal to no prefix at
    // all.
    std::string out;
    for (char c : prefix)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Lets the JSON serialiser be the judge: by default dump() throws a type_error on invalid UTF-8.
// What passes here can therefore be written to the record as a plain string.
bool IsUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

std::string Base64(const std::string& data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap around for data shorter
    // than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        // Without the casts to unsigned char, bytes from 0x80 up could be sign-extended and spill
        // ones into the higher bits.
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One or two bytes are left over and the group is filled up with '=': "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The size is recorded in any case, the content just up to maxRecorded bytes. JSON strings must be
// UTF-8, so other bytes go under a key of their own as base64.
void AddContent(json& record, const std::string& data, size_t maxRecorded) {
    record["size"] = data.size();
    if (data.size() > maxRecorded) return;
    if (IsUtf8(data))
        record["content"] = data;
    else
        record["content_base64"] = Base64(data);
}

// Keeps what follows the last separator of either kind, so "C:\dir\a.zip" gives "a.zip" and a
// posted name cannot choose another folder.
std::string SafeFileName(const std::string& name) {
    std::string base =
        name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    // A NUL would end the path early when it reaches the system call.
    for (char& c : base)
        if (c == '\0' || c == ':') c = '_';
    // A name that ended in a separator is empty by now, and "." and ".." mean folders, so none of
    // these can be opened as a file.
    if (base.empty() || base == "." || base == "..") base = "upload";
    return base;
}

// httplib hides the socket that serves a request; we find it by its two ports. -1: not found
// (the peer has reset it and it no longer has one).
int ConnectionOf(const httplib::Request& req) {
    // On Linux this folder lists the process's own open descriptors, one entry per number.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips the standard streams, the entries "." and ".." (atoi makes 0 of them) and the
        // descriptor that the listing itself uses.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        // Fails for descriptors that are not sockets. IPv4 is enough, because Start binds to
        // 127.0.0.1.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
            local.sin_family != AF_INET)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || peer.sin_family != AF_INET)
            continue;
        // Both ports are needed: the server's connections share the local one. A client in the
        // same process has a socket with the two ports swapped, which this comparison does not
        // match.
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// httplib always answers; to act out a server that drops the connection we shut the socket
// down under the library's feet. The library's own write then fails quietly and the client
// sees the connection close with nothing.
bool CloseConnectionWithoutAnswer(const httplib::Request& req) {
    const int fd = ConnectionOf(req);
    // Shuts down rather than closes: the descriptor still belongs to the library, and closing it
    // here would free its number for reuse while the library goes on using it.
    return fd >= 0 && shutdown(fd, SHUT_RDWR) == 0;
}

// Whether the client still waits for the answer we are about to write. A client that died (or
// gave up) while the answer was held has closed its end: the kernel still takes our write, so
// only looking before it tells an answer that was heard from one that went nowhere. A client
// that dies between this look and the write is not seen.
bool ClientStillListening(const httplib::Request& req) {
    const int fd = ConnectionOf(req);
    if (fd < 0) return false;
    // A timeout of zero makes poll look without waiting. POLLRDHUP has to be asked for and tells
    // that the peer closed its sending side.
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&watch, 1, 0) < 0) return false;
    if (watch.revents & (POLLHUP | POLLERR | POLLRDHUP)) return false;
    if (!(watch.revents & POLLIN)) return true;
    char byte;
    // Readable can mean waiting data or the end of the stream. Peeking leaves any byte in place
    // for the library: a positive result is data, 0 is a closed connection, and EAGAIN means open
    // but quiet.
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Release file bytes: a string is the content; {"size": N} makes N bytes of a fixed pattern.
std::string ParseReleaseFile(const json& value, const std::string& where) {
    if (value.is_string()) return value.get<std::string>();
    CheckKeys(value, where, {"size"});
    if (!value.contains("size")) Invalid(where + " needs \"size\" (or give the content as a string)");
    const long size = ReadInteger(value["size"], where + ".size", 0);
    std::string bytes(static_cast<size_t>(size), '\0');
    // The same size gives the same bytes, so a test can work out what to expect. The i / 251 term
    // keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The keys are compared with the whole request path, which begins with '/', so a key without one
// could not match.
std::map<std::string, std::string> ParseReleaseFiles(const json& files) {
    if (!files.is_object()) Invalid("release_files must be an object");
    std::map<std::string, std::string> parsed;
    for (const auto& item : files.items()) {
        if (item.key().empty() || item.key().front() != '/') Invalid("release_files paths must start with '/'");
        parsed[item.key()] = ParseReleaseFile(item.value(), "release_files." + item.key());
    }
    return parsed;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A key seen once maps to a string, a repeated one to an array: a=1&a=2&b=3 gives {"a": ["1",
// "2"], "b": "3"}.
json QueryObject(const httplib::Params& params) {
    json query = json::object();
    for (const auto& [key, value] : params) {
        if (!query.contains(key))
            query[key] = value;
        else if (query[key].is_array())
            query[key].push_back(value);
        else
            query[key] = json::array({query[key], value});
    }
    return query;
}

// A checkout the server makes at start, so that a scenario's build names a folder that exists:
// {"path": folder, "files": {relative path: content}}.
struct Checkout {
    std::string path;
    std::map<std::string, std::string> files;
};

// The path may be relative here; the constructor makes it absolute. It must not be empty, because
// the constructor looks at its first character.
Checkout ParseCheckout(const json& checkout) {
    CheckKeys(checkout, "checkout", {"path", "files"});
    Checkout parsed;
    if (!checkout.contains("path") || !checkout["path"].is_string() || checkout["path"].get<std::string>().empty())
        Invalid("checkout.path must be a folder name");
    parsed.path = checkout["path"].get<std::string>();
    if (checkout.contains("files")) {
        if (!checkout["files"].is_object()) Invalid("checkout.files must be an object");
        for (const auto& item : checkout["files"].items()) {
            const std::string& name = item.key();
            // The check below wraps the name in slashes so that one search finds ".." at the
            // start, in the middle and at the end: "a/.." becomes "/a/../". A name such as "a..b"
            // still passes.
            const std::string where = "checkout.files." + name;
            // Files stay inside the checkout: no absolute path, no way up.
            if (name.empty() || name.front() == '/' || ("/" + name + "/").find("/../") != std::string::npos)
                Invalid(where + ": a path inside the checkout is needed");
            if (!item.value().is_string()) Invalid(where + " must be a string (the file's content)");
            parsed.files[name] = item.value().get<std::string>();
        }
    }
    return parsed;
}

// Creates the folder and its missing parents; an error text, empty on success.
std::string MakeFolders(const std::string& path) {
    std::string sofar;
    size_t at = 0;
    while (at != std::string::npos) {
        // Starting one past the last slash skips a leading '/', so "/a/b" makes "/a" first and
        // then "/a/b". When no slash is left, substr takes the whole path and the loop ends.
        at = path.find('/', at + 1);
        sofar = path.substr(0, at);
        if (sofar.empty()) continue;
        // Parents mostly exist already, so EEXIST is no error. It is also reported when a plain
        // file has that name, which is why the whole path is examined at the end.
        if (mkdir(sofar.c_str(), 0777) != 0 && errno != EEXIST)
            return "cannot create the folder " + sofar + ": " + std::strerror(errno);
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return path + " is not a folder";
    return std::string();
}

// Overwrites the files it names and leaves anything else in an existing folder alone.
void WriteCheckout(const std::string& root, const std::map<std::string, std::string>& files) {
    std::string problem = MakeFolders(root);
    if (!problem.empty()) throw std::runtime_error("checkout: " + problem);
    for (const auto& [name, content] : files) {
        const std::string path = root + "/" + name;
        // A nested file needs its folders first; for a plain name this is the root itself.
        problem = MakeFolders(path.substr(0, path.find_last_of('/')));
        if (!problem.empty()) throw std::runtime_error("checkout: " + problem);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A failed open leaves the stream in a failed state too, so it is reported here as well.
        if (!out) throw std::runtime_error("checkout: cannot write " + path);
    }
}

// The build as it goes out: "{{checkout}}" in any of its texts becomes the checkout's folder.
json ExpandCheckout(const json& value, const std::string& checkout) {
    // Works on copies, so the stored build keeps its placeholder. With the checkout in "/tmp/co",
    // "{{checkout}}/src" goes out as "/tmp/co/src".
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        ReplaceAll(text, "{{checkout}}", checkout);
        return text;
    }
    if (value.is_object() || value.is_array()) {
        json copy = value;
        // The loop runs over an object's values, so member names are not expanded.
        for (auto& item : copy) item = ExpandCheckout(item, checkout);
        return copy;
    }
    return value;
}

}  // namespace

// The state behind the public class, used by the library's handler threads and by callers.
// Finished, FindScript, RegularAnswer, ResetProgress and Record expect the caller to hold the
// mutex, which is not recursive; RecordAnswer and Handle lock it themselves and must be called
// without it.
struct FakeBuildServer::Impl {
    // Scenario and progress, guarded by mutex.
    std::string prefix;
    long idleUntil = 0;  // build checks up to this count answer "Idle"
    // Null until a build is given; build checks then get noBuildAnswer.
    json build;
    std::vector<TestEntry> tests;
    json noBuildAnswer = json::object({{"error", "None"}});
    std::map<std::string, std::vector<ScriptEntry>> scripts;
    // Requests seen so far by endpoint. A new build or new tests do not reset them, so script
    // ranges and idleUntil go on counting.
    std::map<std::string, long> counts;
    // Index of the next test to hand out; equal to tests.size() once they are used up.
    size_t nextTest = 0;
    // Set when a regular answer gives out the build. Without it, a build with no tests would count
    // as finished before anyone had received it.
    bool handedOut = false;
    std::set<std::string> reported;
    json versionDocument;  // null: /api/version answers 404
    std::map<std::string, std::string> releaseFiles;
    // In milliseconds since `started`. The defaults make an empty range, so there is no outage.
    long outageFromMs = -1, outageToMs = -1;  // report POSTs dropped in [from, to)
    ReportFaults faults;
    // One generator for the whole server, so which post meets which draw also depends on the order
    // in which the posts arrive.
    std::mt19937 faultRandom;
    std::map<std::string, long> reportAttempts;  // by "build/spec"
    bool hasCheckout = false;
    Checkout checkout;

    FakeBuildServerOptions options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Set again by Start, so recorded times count from there.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    mutable std::mutex mutex;
    // Notified after each recorded request and by Stop. Each waiter therefore checks its own
    // condition again on waking.
    mutable std::condition_variable changed;
    // An entry's "seq" is its position here plus one.
    std::vector<json> requests;
    std::ofstream record;
    std::ofstream answers;
    // Set by Stop, to cut short delays and dripping answers.
    bool stopping = false;

    // Empty when there is no build or it has no id. A request's id must therefore be tested for
    // being empty too, or the two empty texts would match.
    std::string BuildIdText() const {
        return build.is_object() && build.contains("build_id") ? IdText(build["build_id"]) : "";
    }

    // Starts the build over: its tests are handed out and must be reported again. Request counts
    // and the fault attempts per spec stay as they are.
    void ResetProgress() {
        nextTest = 0;
        handedOut = false;
        reported.clear();
    }

    // The build must have been handed out, the tests used up and each spec id reported. It goes by
    // ids and not by number, so a report sent twice does no harm.
    bool Finished() const {
        if (!build.is_object() || !handedOut || nextTest < tests.size()) return false;
        for (const TestEntry& test : tests)
            if (!reported.count(test.specId)) return false;
        return true;
    }

    // The first matching entry wins: with [1, 3] before [2, null], request 2 gets the first and
    // request 4 the second. The pointer leads into `scripts`, so it holds just as long as the
    // mutex keeps SetScript out.
    const Answer* FindScript(const std::string& endpoint, long count) const {
        auto it = scripts.find(endpoint);
        if (it == scripts.end()) return nullptr;
        for (const ScriptEntry& entry : it->second)
            if (count >= entry.first && (entry.last < 0 || count <= entry.last)) return &entry.answer;
        return nullptr;
    }

    // The answer of a well-behaved server; giving it moves the build along.
    Answer RegularAnswer(const std::string& endpoint, long count, const std::string& buildId,
                         const std::string& specId, const std::string& path) {
        Answer answer;
        if (endpoint == Version && !versionDocument.is_null()) {
            SetBody(answer, versionDocument);
            // Filled in with each answer, because the port is not known until Start.
            ReplaceAll(answer.body, "{{server}}", "http://127.0.0.1:" + std::to_string(port));
        } else if (endpoint == Release && releaseFiles.count(path)) {
            answer.hasBody = true;
            answer.body = releaseFiles.at(path);
            answer.contentType = "application/octet-stream";
        } else if (endpoint == Building) {
            // An idle check does not hand out the build, so its progress stays where it is.
            if (count <= idleUntil) {
                SetBody(answer, json::object({{"error", "Idle"}}));
            } else if (build.is_object() && !Finished()) {
                // Until the build is finished, each further check gets the same build again.
                handedOut = true;
                SetBody(answer, hasCheckout ? ExpandCheckout(build, checkout.path) : build);
            } else {
                SetBody(answer, noBuildAnswer);
            }
        } else if (endpoint == NextTest) {
            if (buildId == BuildIdText() && !buildId.empty() && nextTest < tests.size()) {
                // The index moves on here, before the answer is sent, so a test whose answer gets
                // lost is not handed out a second time.
                const TestEntry& test = tests[nextTest++];
                SetBody(answer, test.specFile + "|" + test.specId);
            } else {
                SetBody(answer, "Invalid|nil");
            }
        } else if (endpoint == Report) {
            if (buildId == BuildIdText() && !buildId.empty()) {
                // A set, so that repeated reports of one spec count once.
                reported.insert(specId);
                SetBody(answer, "OK");
            } else {
                SetBody(answer, "Error");
            }
        } else {
            // Also reached by a version request while the version document is null.
            answer.status = 404;
            SetBody(answer, "Not Found");
        }
        return answer;
    }

    // Call with the mutex held. Each line is flushed so that a reader can follow the record while
    // the server runs, and invalid UTF-8, in a path for example, is replaced, since dump() would
    // otherwise throw.
    void Record(json entry) {
        if (record.is_open())
            record << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
        requests.push_back(std::move(entry));
        changed.notify_all();
    }

    // The request's answer as it went out: `heard` is false when nobody was left to read it.
    void RecordAnswer(size_t seq, const std::string& endpoint, bool heard) {
        // Takes the mutex itself, so the caller must not hold it. Lines are written when answers
        // leave, so a delayed one can stand behind a later request; "seq" ties it to the record.
        std::lock_guard<std::mutex> lock(mutex);
        if (!answers.is_open()) return;
        const json entry = {
            {"seq", seq},
            {"endpoint", endpoint},
            {"time_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                 .count()},
            {"heard", heard},
        };
        answers << entry.dump() << '\n' << std::flush;
    }

    // `parts` is given for multipart posts, `body` for other posts, and neither for a GET. What
    // changes state happens in the locked block, while waiting and sending come after it, so a
    // held answer does not stop other requests. The endpoint is a copy because a wrong prefix
    // turns it into Other.
    void Handle(const httplib::Request& req, httplib::Response& res, std::string endpoint,
                const std::vector<Part>* parts, const std::string* body) {
        std::string buildId;
        if (endpoint == Building || endpoint == NextTest || endpoint == Report) {
            // The route accepts any text before "/parallel", and it is compared here with the
            // slashes evened out. With the prefix "/ci", a path that starts "/ci//parallel" fits,
            // while one that starts "/parallel" is answered as Other.
            if (NormalisePrefix(req.matches[1].str()) != NormalisePrefix(prefix))
                endpoint = Other;
            else if (endpoint != Building)
                buildId = req.matches[2].str();
        }
        std::string specId;
        if (parts)
            for (const Part& part : *parts)
                if (part.name == "spec_id") specId = part.data;

        Answer answer;
        size_t seq = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted once the endpoint is settled, so a request with the wrong prefix does not
            // use up a scripted answer. The first request has count 1.
            const long count = ++counts[endpoint];
            const Answer* scripted = FindScript(endpoint, count);
            const long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
            std::string fault;
            // A script entry takes precedence over faults and outage, and the posts it covers are
            // not counted as attempts.
            if (endpoint == Report && !scripted) {
                // Posts during an outage count as well. With attempts at 2, the third post of the
                // same build and spec is past the random faults.
                const long attempt = ++reportAttempts[buildId + "/" + specId];
                if (nowMs >= outageFromMs && nowMs < outageToMs) {
                    fault = "outage";
                } else if (faults.on && attempt <= faults.attempts) {
                    // One draw decides between the faults. With error 0.2, drop 0.3 and delay 0.1,
                    // a draw below 0.2 is an error, below 0.5 a drop, below 0.6 a delay, and the
                    // rest go through untouched.
                    const double draw = std::uniform_real_distribution<double>(0, 1)(faultRandom);
                    if (draw < faults.error)
                        fault = "error";
                    else if (draw < faults.error + faults.drop)
                        fault = "drop";
                    else if (draw < faults.error + faults.drop + faults.delay)
                        fault = "delay";
                }
            }
            // RegularAnswer is not called for a drop or an error, so the spec stays unreported
            // until it is posted again.
            if (fault == "outage" || fault == "drop") {
                answer.drop = true;
            } else if (fault == "error") {
                SetBody(answer, "Error");
            } else if (!scripted || (!scripted->hasBody && !scripted->drop && scripted->dripMs == 0)) {
                // This call moves the build along, so it is skipped when the script sends a body,
                // a drop or a drip instead. A script with just a delay, status, padding or headers
                // still makes progress, and so does a report with a delay fault.
                answer = RegularAnswer(endpoint, count, buildId, specId, req.path);
                if (fault == "delay") answer.delayMs = faults.delayMs;
            }
            if (scripted) {
                if (scripted->hasStatus) answer.status = scripted->status;
                if (scripted->hasBody) {
                    answer.body = scripted->body;
                    answer.contentType = scripted->contentType;
                }
                // Lets a script relabel the regular body without supplying one.
                if (!scripted->contentType.empty()) answer.contentType = scripted->contentType;
                answer.delayMs = scripted->delayMs;
                answer.drop = scripted->drop;
                answer.padTo = scripted->padTo;
                answer.dripMs = scripted->dripMs;
                answer.headers = scripted->headers;
            }
            // Done after the script has been applied, so that regular and scripted bodies can both
            // be padded.
            PadBody(answer);

            json entry = {
                {"seq", requests.size() + 1},
                {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count()},
                {"method", req.method},
                {"path", req.path},
                {"target", req.target},
                {"query", QueryObject(req.params)},
                {"endpoint", endpoint},
                {"count", count},
            };
            if (!buildId.empty()) entry["build_id"] = buildId;
            if (!fault.empty()) entry["fault"] = fault;
            if (parts) {
                json recorded = json::array();
                for (const Part& part : *parts) {
                    json item = {
                        {"name", part.name}, {"filename", part.filename}, {"content_type", part.contentType}};
                    AddContent(item, part.data, options.maxRecordedContent);
                    if (!part.filename.empty() && !options.zipDir.empty()) {
                        // The same number as the entry's "seq", as Record has not added it yet. It
                        // leads from a saved file to its request and keeps equal names from
                        // different requests apart.
                        const std::string path = options.zipDir + "/" + std::to_string(requests.size() + 1) +
                                                 "-" + SafeFileName(part.filename);
                        std::ofstream out(path, std::ios::binary);
                        out.write(part.data.data(), static_cast<std::streamsize>(part.data.size()));
                        // The path is recorded if the stream is still good after the write, so its
                        // absence tells that saving failed.
                        if (out) item["saved_path"] = path;
                    }
                    recorded.push_back(std::move(item));
                }
                entry["parts"] = std::move(recorded);
            } else if (body) {
                json recorded = json::object();
                AddContent(recorded, *body, options.maxRecordedContent);
                entry["body"] = std::move(recorded);
            }
            // States what is planned, since nothing has been sent yet; whether the client was
            // still there goes to the answer log. A drip or a drop has no body to record.
            json given = {{"status", answer.status}, {"delay_ms", answer.delayMs}, {"dropped", answer.drop}};
            if (answer.dripMs > 0)
                given["drip_ms"] = answer.dripMs;
            else if (!answer.drop)
                AddContent(given, answer.body, options.maxRecordedContent);
            entry["answer"] = std::move(given);
            // Recorded before any delay, so a caller waiting for this request wakes while its
            // answer is still held.
            Record(std::move(entry));
            // Kept for RecordAnswer, because other requests may be added once the lock is gone.
            seq = requests.size();
        }

        if (answer.delayMs > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits on the condition variable rather than sleeping, so that Stop can end the delay
            // early. The mutex is free during the wait, and a wake-up by another request just
            // resumes it.
            changed.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [this] { return stopping; });
        }
        if (answer.drop) {
            if (CloseConnectionWithoutAnswer(req)) {
                RecordAnswer(seq, endpoint, false);
                return;
            }
            // There was no connection to shut down, so this is reported and the request goes on to
            // the ordinary answer.
            std::fprintf(stderr, "fake-build-server: could not drop the connection of %s\n",
                         req.path.c_str());
        }
        // Looked at after the delay and right before the answer goes to the library. Without an
        // answer log the search through the descriptors is spared.
        if (answers.is_open()) RecordAnswer(seq, endpoint, ClientStillListening(req));
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        if (answer.dripMs > 0) {
            // Headers at once, then one byte now and then, for as long as the client listens.
            const int dripMs = answer.dripMs;
            // The library calls this after Handle has returned, so the interval is captured by
            // value and not through `answer`. Returning false ends the stream.
            res.set_chunked_content_provider("text/plain", [this, dripMs](size_t, httplib::DataSink& sink) {
                std::unique_lock<std::mutex> lock(mutex);
                if (changed.wait_for(lock, std::chrono::milliseconds(dripMs), [this] { return stopping; }))
                    return false;
                // Writing to a slow client can block, which must not hold up the other requests.
                lock.unlock();
                return sink.write("x", 1);
            });
            return;
        }
        res.set_content(answer.body, answer.contentType.c_str());
    }
};

// Checks everything in the scenario before it opens the logs, because opening empties them: a bad
// scenario leaves the files of an earlier run untouched.
FakeBuildServer::FakeBuildServer(const json& scenario, FakeBuildServerOptions options) : m_impl(new Impl) {
    Impl& impl = *m_impl;
    CheckKeys(scenario, "the scenario",
              {"prefix", "idle_checks", "build", "tests", "no_build", "scripts", "version_document", "release_files",
               "report_outage", "report_faults", "checkout"});
    if (scenario.contains("prefix")) {
        if (!scenario["prefix"].is_string()) Invalid("prefix must be a string");
        impl.prefix = scenario["prefix"].get<std::string>();
        if (!impl.prefix.empty() && impl.prefix.front() != '/') Invalid("prefix must start with '/'");
    }
    if (scenario.contains("idle_checks"))
        impl.idleUntil = ReadInteger(scenario["idle_checks"], "idle_checks", 0);
    if (scenario.contains("build")) impl.build = ParseBuild(scenario["build"]);
    if (scenario.contains("tests")) impl.tests = ParseTests(scenario["tests"]);
    if (scenario.contains("no_build")) impl.noBuildAnswer = scenario["no_build"];
    if (scenario.contains("version_document")) impl.versionDocument = scenario["version_document"];
    if (scenario.contains("release_files")) impl.releaseFiles = ParseReleaseFiles(scenario["release_files"]);
    if (scenario.contains("scripts")) {
        if (!scenario["scripts"].is_object()) Invalid("scripts must be an object");
        for (const auto& item : scenario["scripts"].items())
            impl.scripts[item.key()] = ParseScript(item.value(), item.key());
    }
    if (scenario.contains("report_outage"))
        std::tie(impl.outageFromMs, impl.outageToMs) = ParseOutage(scenario["report_outage"]);
    if (scenario.contains("report_faults")) impl.faults = ParseReportFaults(scenario["report_faults"]);
    // Seeded after the faults are parsed, so the same seed gives the same sequence of draws in
    // each run.
    impl.faultRandom.seed(impl.faults.seed);
    if (scenario.contains("checkout")) {
        impl.hasCheckout = true;
        impl.checkout = ParseCheckout(scenario["checkout"]);
    }
    if (!options.checkoutPath.empty()) {
        // The folder from the options replaces the scenario's own, but the files still come from
        // the scenario, so one without a checkout is refused.
        if (!impl.hasCheckout) Invalid("a checkout folder is given but the scenario has no \"checkout\"");
        impl.checkout.path = options.checkoutPath;
    }
    if (impl.hasCheckout && impl.checkout.path.front() != '/') {
        // The agent is handed the folder, and it runs elsewhere.
        char here[4096];
        if (!getcwd(here, sizeof here)) throw std::runtime_error("cannot read the current folder");
        impl.checkout.path = std::string(here) + "/" + impl.checkout.path;
    }
    // The parameter is moved from here, so the code below reads impl.options.
    impl.options = std::move(options);
    if (!impl.options.recordPath.empty()) {
        impl.record.open(impl.options.recordPath, std::ios::out | std::ios::trunc);
        if (!impl.record) throw std::runtime_error("cannot open file " + impl.options.recordPath);
    }
    if (!impl.options.answerPath.empty()) {
        impl.answers.open(impl.options.answerPath, std::ios::out | std::ios::trunc);
        if (!impl.answers) throw std::runtime_error("cannot open file " + impl.options.answerPath);
    }

    httplib::Server& server = impl.server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(1);  // keeps Stop() from waiting on idle keep-alive connections
    // The first group takes any prefix and leaves the comparison to Handle, which also evens out
    // repeated slashes.
    server.Get(R"(^(.*)/parallel/building$)", [this](const httplib::Request& req, httplib::Response& res) {
        m_impl->Handle(req, res, Building, nullptr, nullptr);
    });
    server.Get(R"(^(.*)/parallel/builds/([^/]*)/next_test$)",
               [this](const httplib::Request& req, httplib::Response& res) {
                   m_impl->Handle(req, res, NextTest, nullptr, nullptr);
               });
    server.Get("/api/version", [this](const httplib::Request& req, httplib::Response& res) {
        m_impl->Handle(req, res, Version, nullptr, nullptr);
    });
    // The library tries routes in the order they were registered, so this catch-all has to follow
    // the other GET routes. A release file stored under one of their paths is not served.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        bool release;
        {
            // SetReleaseFile may change the map at the same time. The lock ends before Handle,
            // which takes the same mutex again.
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            release = m_impl->releaseFiles.count(req.path) > 0;
        }
        m_impl->Handle(req, res, release ? Release : Other, nullptr, nullptr);
    });
    // The content-reader form sees the parts in posting order; req.files is sorted by name.
    auto post = [this](const std::string& endpoint) {
        // The endpoint is captured by value, because the handler lives on after this constructor
        // has returned.
        return [this, endpoint](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
            if (req.is_multipart_form_data()) {
                std::vector<Part> parts;
                reader(
                    [&](const httplib::MultipartFormData& header) {
                        parts.push_back({header.name, header.filename, header.content_type, std::string()});
                        return true;
                    },
                    [&](const char* data, size_t length) {
                        // The content of one part can arrive in several pieces, each belonging to
                        // the part whose header came last.
                        parts.back().data.append(data, length);
                        return true;
                    });
                m_impl->Handle(req, res, endpoint, &parts, nullptr);
            } else {
                std::string body;
                reader([&](const char* data, size_t length) {
                    body.append(data, length);
                    return true;
                });
                m_impl->Handle(req, res, endpoint, nullptr, &body);
            }
        };
    };
    // Registered ahead of the catch-all below, which would otherwise take the reports too.
    server.Post(R"(^(.*)/parallel/builds/([^/]*)/report_test_result$)", post(Report));
    server.Post(".*", post(Other));
}

// The listening thread must be joined before Impl goes, since it uses Impl and destroying a
// joinable std::thread ends the program.
FakeBuildServer::~FakeBuildServer() { Stop(); }

// Checks that the file is JSON and no more; the constructor judges the content. A parse error is
// rethrown with the path in its text.
json FakeBuildServer::LoadScenarioFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file " + path);
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        throw std::runtime_error("cannot read scenario " + path + ": " + e.what());
    }
}

// Returns the port in use, which for port 0 is a free one picked by the system. Throws if the
// server is already running, the checkout cannot be written or the port cannot be bound.
int FakeBuildServer::Start(int port) {
    Impl& impl = *m_impl;
    if (impl.thread.joinable()) throw std::logic_error("fake build server already started");
    // Done before the port is bound, so the folder is there by the time an agent can be told of
    // it.
    if (impl.hasCheckout) WriteCheckout(impl.checkout.path, impl.checkout.files);
    if (port == 0) {
        port = impl.server.bind_to_any_port("127.0.0.1");
        if (port < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    } else if (!impl.server.bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    // Set before the thread starts, because answers with "{{server}}" in them need the port.
    impl.port = port;
    impl.started = std::chrono::steady_clock::now();
    impl.thread = std::thread([&impl] {
        // Its threads (and the pool they start) leave process signals to the main thread: a
        // child's end taken here would never reach the agent's loop in the same process.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
        // A new thread inherits the signal mask of the one that creates it, which is how the pool
        // gets it.
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        impl.server.listen_after_bind();
    });
    // stop() before the listening loop has begun is lost and leaves the thread in accept()
    // for good; wait so that a Stop() right after Start() still ends it.
    while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

// The flag is set and the waiters are woken first, so that delays and drips end; otherwise the
// join would have to sit them out. Setting it under the mutex keeps a handler from missing it
// between its check and its wait. A call before Start or a second call finds no thread to join.
void FakeBuildServer::Stop() {
    Impl& impl = *m_impl;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.stopping = true;
    }
    impl.changed.notify_all();
    impl.server.stop();
    if (impl.thread.joinable()) impl.thread.join();
}

// 0 until Start has bound a port.
int FakeBuildServer::Port() const { return m_impl->port; }

// Includes the scenario's prefix, so this is the address under which the build endpoints answer.
std::string FakeBuildServer::Url() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + m_impl->prefix;
}

// Without the prefix: the version document and the release files are matched from the root of the
// host.
std::string FakeBuildServer::HostUrl() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

// The absolute folder, or an empty text if the scenario has no checkout. The folder itself is
// created by Start.
std::string FakeBuildServer::CheckoutPath() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->hasCheckout ? m_impl->checkout.path : std::string();
}

// Returns a copy, so the caller can go through it while further requests come in.
std::vector<json> FakeBuildServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<json> FakeBuildServer::Requests(const std::string& endpoint) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<json> matching;
    for (const json& request : m_impl->requests)
        if (request["endpoint"] == endpoint) matching.push_back(request);
    return matching;
}

size_t FakeBuildServer::RequestCount(const std::string& endpoint) const { return Requests(endpoint).size(); }

// The predicate sees the requests since construction, once at the start and again after each
// wake-up. It runs with the mutex held, so it must not call this object's locking methods, such as
// Requests. False means it was still not met at the timeout.
bool FakeBuildServer::WaitForRequests(const std::function<bool(const std::vector<json>&)>& pred,
                                      int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return pred(m_impl->requests); });
}

// True once at least `count` such requests are recorded, counted from construction. Recording
// comes before sending, so the client may not have the last answer yet.
bool FakeBuildServer::WaitForRequestCount(const std::string& endpoint, size_t count, int timeoutMs) const {
    return WaitForRequests(
        [&](const std::vector<json>& requests) {
            size_t seen = 0;
            for (const json& request : requests)
                if (request["endpoint"] == endpoint) ++seen;
            return seen >= count;
        },
        timeoutMs);
}

// Parsed before the lock is taken, so a bad value throws and changes nothing. The tests stay and
// are handed out again from the first.
void FakeBuildServer::SetBuild(const json& build) {
    json parsed = ParseBuild(build);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->build = std::move(parsed);
    m_impl->ResetProgress();
}

// The build stays, but it has to be handed out once more before BuildFinished can be true.
void FakeBuildServer::SetNextTests(const json& tests) {
    std::vector<TestEntry> parsed = ParseTests(tests);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->tests = std::move(parsed);
    m_impl->ResetProgress();
}

// Replaces the endpoint's whole script, while its request count runs on: after five requests, an
// entry meant for the next one needs count 6.
void FakeBuildServer::SetScript(const std::string& endpoint, const json& answers) {
    std::vector<ScriptEntry> parsed = ParseScript(answers, endpoint);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->scripts[endpoint] = std::move(parsed);
}

// Any JSON value will do; a string goes out as plain text.
void FakeBuildServer::SetNoBuildAnswer(const json& answer) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->noBuildAnswer = answer;
}

// Counts from now: after four checks, a count of 2 sets the limit to 6, so the fifth and sixth
// answer "Idle".
void FakeBuildServer::SetIdleChecks(int count) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->idleUntil = m_impl->counts[Building] + count;
}

// On the clock of ElapsedMs. The end is not part of the window, so two equal values switch the
// outage off.
void FakeBuildServer::SetReportOutage(long fromMs, long toMs) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->outageFromMs = fromMs;
    m_impl->outageToMs = toMs;
}

// Time since Start, on the same clock as "time_ms" in the records and the outage window.
long FakeBuildServer::ElapsedMs() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - m_impl->started)
                                 .count());
}

bool FakeBuildServer::BuildFinished() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->Finished();
}

// Null makes the version endpoint answer 404 again.
void FakeBuildServer::SetVersionDocument(const json& document) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->versionDocument = document;
}

// Adds a file or replaces the one at that path; the next request for it gets the new bytes.
void FakeBuildServer::SetReleaseFile(const std::string& path, const std::string& bytes) {
    if (path.empty() || path.front() != '/') Invalid("release file paths must start with '/'");
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->releaseFiles[path] = bytes;
}
