/*
 * Loads agent settings from an XML file into the fields of AgentConfig and writes them back.
 * LoadFile parses the text into m_document, and ReadFields copies it into the fields, repairing
 * small mistakes with a console line and throwing ValueProblem for values it cannot use. After a
 * failure the fields hold defaults and m_loadFailed is set, which makes the next SaveFile copy the
 * existing file aside before replacing it. SaveFile edits the document that was loaded instead of
 * building a new one, so elements this code does not know survive a round trip. Defaults that
 * decide whether an optional element is written must agree between ReadFields and SaveFile.
 */
#include "core/config/AgentConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "core/config/AppPaths.h"
#include "core/config/AtomicFile.h"
#include "core/config/CheckServerUrl.h"
#include "core/config/ControlCharacters.h"
#include "core/config/LocateXmlMistake.h"
#include "core/log/Console.h"
#include "core/config/RunLimits.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// The number of command rows the settings hold, used or not. ReadFields stops after this many
// command elements, and SaveFile writes the build element from the rows.
constexpr size_t kCommandRows = 6;

// Text of the element when it exists and has text content, else nullptr.
const char* ContentOf(const XMLElement* e) {
    if (!e) return nullptr;
    const char* t = e->GetText();
    return (t && *t) ? t : nullptr;
}

// Passes null through, so lookups can be nested: if master is missing, the search for url inside
// it gives null as well, and ContentOf accepts that too.
const XMLElement* Find(const XMLElement* parent, const char* name) {
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// Text of the element without leading and trailing white space; empty when missing.
std::string TrimmedContent(const XMLElement* e) {
    // Text made up of blanks alone gives an empty string, the same as a missing element.
    const char* t = ContentOf(e);
    if (!t) return std::string();
    const std::string text = t;
    const char* ws = " \t\r\n";
    const size_t first = text.find_first_not_of(ws);
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// The XML library's boolean reading: a leading decimal integer decides (non-zero is true),
// otherwise only "true" is true.
bool LenientBool(const XMLElement* e, const char* attr) {
    const char* v = e ? e->Attribute(attr) : nullptr;
    if (!v) return false;
    int number = 0;
    if (std::sscanf(v, "%d", &number) == 1) return number != 0;
    return std::strcmp(v, "true") == 0;
}

// Unlike Find and LenientBool, this needs an element that is not null.
std::string AttrOrEmpty(const XMLElement* e, const char* attr) {
    const char* v = e->Attribute(attr);
    return v ? std::string(v) : std::string();
}

// Missing: the default. A text that is not a whole number of seconds also keeps the default (with
// a console line) rather than stopping an unattended agent from starting.
void ReadSeconds(const XMLElement* agent, const char* name, int& field, int fallback, int max) {
    // The default goes in first, so each early return below leaves the field usable. A number
    // above max is lowered to max without a console line.
    field = fallback;
    const char* text = ContentOf(Find(agent, name));
    if (!text) return;
    std::optional<int> value = ParseSeconds(text);
    if (!value) {
        PrintOut(std::string("[WARN] ") + name + " '" + text + "' is not a number of seconds, using " +
                 std::to_string(fallback) + "\n");
        return;
    }
    field = *value > max ? max : *value;
}

// A missing or unusable value keeps the default (an unusable one with a console line), so a typo
// never stops an unattended agent.
void ReadWholeNumber(const XMLElement* agent, const char* name, int& field, int fallback, int max) {
    field = fallback;
    const char* text = ContentOf(Find(agent, name));
    if (!text) return;
    std::optional<int> value = ParseSeconds(text);
    if (!value) {
        PrintOut(std::string("[WARN] ") + name + " '" + text + "' is not a whole number, using " +
                 std::to_string(fallback) + "\n");
        return;
    }
    field = std::min(*value, max);
}

// Takes a null element, as when test_results_dir is missing, and then keeps the default. There is
// no upper limit here besides what ParseSeconds accepts.
void ReadWholeNumberAttribute(const XMLElement* e, const char* name, int& field, int fallback) {
    field = fallback;
    const char* text = e ? e->Attribute(name) : nullptr;
    if (!text) return;
    std::optional<int> value = ParseSeconds(text);
    if (!value) {
        PrintOut(std::string("[WARN] ") + name + " '" + text + "' is not a whole number, using " +
                 std::to_string(fallback) + "\n");
        return;
    }
    field = *value;
}

// A value in a file that parsed but that the agent cannot use; the element gives the position.
struct ValueProblem {
    const XMLElement* element;
    std::string message;
};

// std::stoi rules: leading blanks skipped, trailing text ignored; no leading number, or one out
// of the int range, makes the file unusable, with the element and its value named.
void ReadInterval(const XMLElement* agent, const char* name, int& field) {
    // A missing or empty element leaves the field as it was, here the value it had before the
    // load. Otherwise '10 s' gives 10, '0' is raised to 1, '45' is lowered to 30, and 'ten' throws
    // and ends the load.
    const XMLElement* element = Find(agent, name);
    if (const char* text = ContentOf(element)) {
        const std::string where = std::string("element agent/") + name + " \"" + text + "\"";
        const std::string expected = _("a whole number of seconds from 1 to 30 was expected").utf8_string();
        int value = 0;
        try {
            value = std::stoi(text);
        } catch (const std::invalid_argument&) {
            throw ValueProblem{element, where + " is not a number; " + expected};
        } catch (const std::out_of_range&) {
            throw ValueProblem{element, where + " is out of range; " + expected};
        }
        if (value < 1) value = 1;
        if (value > 30) value = 30;
        field = value;
    }
}

// Builds the search path for test commands from the agent's own PATH. Folders are put in front
// because the first match wins in a lookup: with PATH '/usr/bin' and an existing shims folder the
// result is the shims folder, then /usr/local/bin, then /usr/bin.
std::string DeriveExecutionPath(std::string path) {
    const char* envPath = std::getenv("PATH");
    path = envPath ? envPath : "";
    wxString os = wxGetOsDescription();
    if (os.Contains("Linux") || os.Contains("macOS")) {
        if (path.find("/usr/local/bin") == std::string::npos) path = "/usr/local/bin:" + path;
        const char* home = std::getenv("HOME");
        std::string shims = std::string(home ? home : "") + "/.rbenv/shims";
        // Added just when the folder exists, so machines without rbenv get no dead entry.
        if (DirectoryExists(shims)) path = shims + ":" + path;
    }
    return path;
}

XMLElement* ChildOrCreate(XMLDocument& doc, XMLElement* parent, const char* name) {
    XMLElement* e = parent->FirstChildElement(name);
    if (!e) {
        e = doc.NewElement(name);
        parent->InsertEndChild(e);
    }
    return e;
}

void SetText(XMLElement* e, const std::string& text) { e->SetText(text.c_str()); }

const char* BoolText(bool b) { return b ? "true" : "false"; }

bool ReadWholeFile(const std::string& path, std::string& text, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is read straight after the failed open, before another call can change it.
        why = std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// Column of the start tag of `name` on `line`; 1 when the tag is not found there.
int ElementColumn(const std::string& text, int line, const char* name) {
    // Moves start to the first character of the wanted line. If the text has fewer lines, start
    // becomes npos and the answer is column 1.
    size_t start = 0;
    for (int l = 1; l < line && start != std::string::npos; ++l) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return 1;
    const size_t end = text.find('\n', start);
    const std::string tag = std::string("<") + name;
    // The search stays within the one line, since a match further down would be another element.
    for (size_t at = text.find(tag, start); at != std::string::npos && (end == std::string::npos || at < end);
         at = text.find(tag, at + 1)) {
        // The character after the name must end it, or a search for 'name' would stop at a tag
        // such as '<names>'. At the end of the text '\0' stands in, which is no match.
        const char after = at + tag.size() < text.size() ? text[at + tag.size()] : '\0';
        if (after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\r' || after == '\n')
            return ColumnAt(text, at);
    }
    return 1;
}

std::string Position(int line, int column) {
    return wxString::Format(_("line %d, column %d"), line, column).utf8_string();
}

// "agent-config.xml.bak-20261216-051400", with "-2", "-3"... when that name is taken.
std::string FreeBackupName(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string candidate = path + ".bak-" + stamp;
    // The count starts at 2 because the plain name is the first copy: a third copy within the same
    // second ends in '-3'.
    for (int n = 2; FileExists(candidate); ++n) candidate = path + ".bak-" + stamp + "-" + std::to_string(n);
    return candidate;
}

// Byte-for-byte, owner-only: the copy may hold the same tokens as the file.
bool CopyOwnerOnly(const std::string& from, const std::string& to) {
    std::string text, why;
    if (!ReadWholeFile(from, text, why)) return false;
    // O_EXCL makes the open fail if the name was taken after FreeBackupName looked, so an earlier
    // copy is not overwritten. The mode is given at creation, so the copy is at no time readable
    // by others.
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take part of the data or be interrupted by a signal; the loop goes on from the
        // bytes already written and stops at a real error.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size();
    close(fd);
    // A partial copy is removed, so a file with a backup name is not mistaken for a complete one.
    if (!ok) unlink(to.c_str());
    return ok;
}

}  // namespace

// Names come in the order of their first appearance: insert reports true just for a name not seen
// before. Entries for Shop, Blog and Shop again give Shop, Blog. Entries without an application
// name are left out.
std::vector<std::string> AgentSettings::ApplicationNames() const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& e : environment_variables)
        if (!e.app_name.empty() && seen.insert(e.app_name).second) names.push_back(e.app_name);
    return names;
}

// White space in element text is kept as written, which is why the readers below trim where blanks
// do not count.
AgentConfig::AgentConfig() : m_document(std::make_unique<XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE)) {}

// Defined here because unique_ptr needs the complete XMLDocument type to delete it.
AgentConfig::~AgentConfig() = default;

bool AgentConfig::Load() { return LoadFile(GetConfigFilePath()); }

// Returns false when the file cannot be used, but leaves the fields filled either way, so a caller
// can carry on with defaults. The place and the reason are kept for it in the error members.
bool AgentConfig::LoadFile(const std::string& path) {
    m_loadError.clear();
    m_errorLine = m_errorColumn = 0;
    m_loadFailed = false;
    std::string text, why;
    const bool opened = ReadWholeFile(path, text, why);
    // A text that holds just a comment parses without an error, so the root element is tested as
    // well.
    bool read = opened && m_document->Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS &&
                m_document->RootElement();
    if (!read) {
        if (!opened) {
            m_loadError = _("cannot be read").utf8_string() + ": " + why;
        } else if (const XmlMistake m = LocateXmlMistake(text); m.found) {
            m_errorLine = m.line;
            m_errorColumn = m.column;
            wxString detail = m.opened_line > 0
                                  ? wxString::Format(_("cannot read it as XML: %s where %s was expected (the element opened on line %d)"),
                                                     wxString::FromUTF8(m.what), wxString::FromUTF8(m.expected), m.opened_line)
                                  : wxString::Format(_("cannot read it as XML: %s where %s was expected"),
                                                     wxString::FromUTF8(m.what), wxString::FromUTF8(m.expected));
            m_loadError = Position(m.line, m.column) + ": " + detail.utf8_string();
        } else {
            m_errorLine = m_document->ErrorLineNum() > 0 ? m_document->ErrorLineNum() : 1;
            m_errorColumn = 1;
            const char* name = m_document->ErrorID() != tinyxml2::XML_SUCCESS ? m_document->ErrorName() : "no root element";
            m_loadError = Position(m_errorLine, m_errorColumn) + ": " + _("cannot read it as XML").utf8_string() + " (" +
                          name + ")";
        }
        // Must come after the error details were read, because Clear resets them too. The empty
        // document tells SaveFile to start a new one.
        m_document->Clear();
        PrintOut("Could Not Load XML Document : " + path + "\n");
    } else {
        try {
            ReadFields();
        } catch (const ValueProblem& problem) {
            // The document is kept here, unlike after a parse error: the XML itself is sound, so a
            // later save can still preserve its other elements. The problem's element pointer also
            // depends on the document still being there.
            read = false;
            m_errorLine = problem.element->GetLineNum();
            m_errorColumn = ElementColumn(text, m_errorLine, problem.element->Name());
            m_loadError = Position(m_errorLine, m_errorColumn) + ": " + problem.message;
        }

    }
    // ReadFields may have filled some fields before it threw; this replaces them, so settings from
    // the file are not mixed with defaults.
    if (!read) FallBackToDefaults();
    m_loadFailed = !read;

    // Runs after a good and a failed load alike. The name can still be empty afterwards if the
    // machine's address cannot be found.
    if (name.empty() || name == "TandrelAgent01") name = GetMachineIPv4Address();
    return read;
}

// What a fresh agent starts with, so that a user who chooses to go on without the file gets a
// Settings page that can be applied as it stands.
void AgentConfig::FallBackToDefaults() {
    // Assigning through the base class resets the settings alone; the document and the error
    // details that LoadFile has just set are members of AgentConfig and stay.
    static_cast<AgentSettings&>(*this) = AgentSettings();
    for (size_t i = 0; i < kCommandRows; ++i) {
        PreBuildCommand row;
        row.position = static_cast<int>(i);
        pre_build_commands.push_back(row);
    }
    // Named but not created: a start that goes no further leaves the configuration folder as it was.
    test_results_dir = GetConfigDir() + "/agent-test-results";
    execution_path = DeriveExecutionPath(execution_path);
    temp_directory = "/tmp";
}

// Copies the parsed document into the fields. A bad server URL or interval throws and ends the
// load, while the other number fields fall back with a console line. Some fields keep their
// earlier value when the element is missing, others are reset first, so check which applies before
// moving a line.
void AgentConfig::ReadFields() {
    const XMLElement* root = m_document->RootElement();
    const XMLElement* urlElement = Find(Find(root, "master"), "url");
    if (const char* t = ContentOf(urlElement)) {
        // Just a url with text is checked. A missing or empty one is no error and leaves the field
        // as it was, since an agent may not have been set up yet.
        const std::string why = CheckServerUrl(t);
        if (!why.empty())
            throw ValueProblem{urlElement, std::string("element master/url \"") + t + "\" is not a server URL (" + why + "); " +
                                               _("http:// or https:// followed by a host name was expected").utf8_string()};
        url = t;
    }

    // Paths as written, surrounding blanks dropped: a line break before </ca_file> is no part of a file name.
    const XMLElement* master = Find(root, "master");
    // Reset first, so that a second load does not keep a file name that is gone from the file.
    tls = TlsSettings();
    tls.ca_file = TrimmedContent(Find(master, "ca_file"));
    tls.client_cert = TrimmedContent(Find(master, "client_cert"));
    tls.client_key = TrimmedContent(Find(master, "client_key"));

    const XMLElement* agent = Find(root, "agent");
    max_screenshots_mb = 200;
    if (const char* cap = ContentOf(Find(agent, "max_screenshots_mb"))) {
        std::optional<int> value = ParseSeconds(cap);
        if (value)
            max_screenshots_mb = std::min(*value, 1024 * 1024);  // a TiB is the same as no cap here
        else
            PrintOut(std::string("[WARN] max_screenshots_mb '") + cap + "' is not a whole number, using 200\n");
    }

    // 1024 * 1024 megabytes is one TiB, the same upper limit as for the screenshots above.
    ReadWholeNumber(agent, "log_max_mb", log_max_mb, 10, 1024 * 1024);
    // A log that never rotates is what the limit is there to prevent.
    if (log_max_mb < 1) {
        PrintOut("[WARN] log_max_mb 0 is no size, using 10\n");
        log_max_mb = 10;
    }

    // ---- fleet operation ----
    status_address.clear();
    if (const char* t = ContentOf(Find(agent, "status_address"))) {
        std::string text = t;
        const char* ws = " \t\r\n";
        const size_t first = text.find_first_not_of(ws);
        status_address =
            first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(ws) - first + 1);
    }
    status_token.clear();
    if (const char* t = ContentOf(Find(agent, "status_token"))) {
        const std::string text = t;
        const char* ws = " \t\r\n";
        const size_t first = text.find_first_not_of(ws);
        if (first != std::string::npos) status_token = text.substr(first, text.find_last_not_of(ws) - first + 1);
    }
    // Surrounding blanks are dropped before the comparison, so 'true' on a line of its own counts.
    // 'True' and '1' do not.
    virtual_display = false;
    if (const char* t = ContentOf(Find(agent, "virtual_display"))) {
        const std::string text = t;
        const char* ws = " \t\r\n";
        const size_t first = text.find_first_not_of(ws);
        virtual_display = first != std::string::npos &&
                          text.substr(first, text.find_last_not_of(ws) - first + 1) == "true";
    }
    const char* agentName = ContentOf(Find(agent, "name"));
    // Taken as written, without trimming. If it is empty, LoadFile puts the machine's address in
    // its place.
    name = agentName ? agentName : "";
    start_on_launch = LenientBool(agent, "start_on_launch");

    ReadInterval(agent, "build_check_interval", build_check_interval);
    ReadInterval(agent, "idle_check_interval", idle_check_interval);
    // INT_MAX means no upper limit for the timeout, while kill_grace is held to kMaxKillGrace.
    ReadSeconds(agent, "test_timeout", test_timeout, kDefaultTestTimeout, INT_MAX);
    ReadSeconds(agent, "kill_grace", kill_grace, kDefaultKillGrace, kMaxKillGrace);

    const XMLElement* results = Find(agent, "test_results_dir");
    if (const char* t = ContentOf(results)) {
        test_results_dir = t;
        archive = LenientBool(results, "archive");
    }
    // SaveFile leaves these attributes out when they equal 2048 and 0. If a default is changed
    // here but not there, a value that was left out reads back as a different number.
    ReadWholeNumberAttribute(results, "archive_max_mb", archive_max_mb, 2048);
    ReadWholeNumberAttribute(results, "archive_keep_days", archive_keep_days, 0);
    // A text of up to two characters counts as not set. Unlike FallBackToDefaults, this creates
    // the default folder, since the load goes on to succeed.
    if (test_results_dir.size() <= 2) {
        test_results_dir = GetConfigDir() + "/agent-test-results";
        MakeDirectory(test_results_dir, 0777);
    }

    if (const char* t = ContentOf(Find(agent, "execution_path"))) execution_path = t;
    // Derived when the path is not set or is too short to be one. The next save writes the derived
    // path to the file, and from then on it is read from there.
    if (execution_path.size() <= 2) execution_path = DeriveExecutionPath(execution_path);

    if (const char* t = ContentOf(Find(agent, "temp_directory"))) temp_directory = t;
    if (temp_directory.empty()) temp_directory = "/tmp";

    // Missing or anything but "true" keeps the described pacing.
    const char* immediate = ContentOf(Find(agent, "immediate_next_test"));
    // An exact comparison: blanks around the word or a '1' leave this off, unlike the attributes
    // read with LenientBool.
    immediate_next_test = immediate && std::strcmp(immediate, "true") == 0;

    if (const XMLElement* browserElement = Find(agent, "browser")) {
        // GetText is used instead of ContentOf so that an empty browser element clears the field,
        // while a missing one leaves it alone.
        const char* t = browserElement->GetText();
        browser = t ? t : "";
        headless = LenientBool(browserElement, "headless");
    }

    // The full set of rows is made first, so the list has the same length however many commands
    // the file holds.
    pre_build_commands.clear();
    for (size_t i = 0; i < kCommandRows; ++i) {
        PreBuildCommand row;
        row.position = static_cast<int>(i);
        pre_build_commands.push_back(row);
    }
    size_t n = 0;
    // n counts empty command elements too, because continue still runs the step of the loop. If
    // the second of three commands is empty, the third still lands in row 2 and row 1 stays blank.
    for (const XMLElement* c = Find(Find(root, "build"), "command"); c && n < kCommandRows;
         c = c->NextSiblingElement("command"), ++n) {
        const char* text = ContentOf(c);
        if (!text) continue;
        PreBuildCommand& row = pre_build_commands[n];
        std::string app = AttrOrEmpty(c, "app_name");
        // The label for all applications is stored as an empty name, the form in which SaveFile
        // writes it back.
        row.app_name = (app == "- All Apps -") ? "" : app;
        row.command = text;
        const char* enabled = c->Attribute("enabled");
        // The defaults differ: a command without the enabled attribute is on, while the two flags
        // below are off unless they say 'true'.
        row.enabled = !enabled || std::strcmp(enabled, "true") == 0;
        const char* background = c->Attribute("run_in_background");
        row.run_in_background = background && std::strcmp(background, "true") == 0;
        const char* beforeEach = c->Attribute("run_before_each_test_script");
        row.run_before_each_test_script = beforeEach && std::strcmp(beforeEach, "true") == 0;
    }

    environment_variables.clear();
    int position = 0;
    for (const XMLElement* e = Find(Find(root, "environment_variables"), "entry"); e;
         e = e->NextSiblingElement("entry")) {
        // Positions are counted anew in file order; the position attribute is not read. SaveFile
        // writes the index for the same reason: the order of the elements is what counts.
        environment_variables.push_back(
            {AttrOrEmpty(e, "app_name"), AttrOrEmpty(e, "name"), AttrOrEmpty(e, "value"), position++});
    }

    // May be null if the file has no such element; Find and ContentOf pass that on and the
    // commands come out empty.
    const XMLElement* frameworks = Find(root, "frameworks");
    auto framework = [&](const char* element) {
        const char* t = ContentOf(Find(frameworks, element));
        return t ? std::string(t) : std::string();
    };
    rspec_command = framework("rspec_command");
    cucumber_command = framework("cucumber_command");
    mocha_js_command = framework("mocha_js_command");
    pytest_command = framework("pytest_command");

    update_host = DefaultUpdateHost;
    if (const char* t = ContentOf(Find(root, "update_host"))) {
        std::string host = t;
        const char* ws = " \t\r\n";
        const size_t first = host.find_first_not_of(ws);
        host = first == std::string::npos ? std::string() : host.substr(first, host.find_last_not_of(ws) - first + 1);
        // Text made up of blanks keeps the default host, as a missing element does.
        if (!host.empty()) update_host = host;
    }
}

bool AgentConfig::Save(std::string* error) { return SaveFile(GetConfigFilePath(), error); }

// Refuses or writes as a whole: the checks and the safety copy come first, then the document is
// updated, then the file is replaced in one step. On failure the reason goes to error, which may
// be null, and the result is false.
bool AgentConfig::SaveFile(const std::string& path, std::string* error) {
    m_backupPath.clear();
    auto refuse = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Checked before the document is touched: nothing of a refused save reaches the file.
    const std::vector<std::string> problems = ControlCharacterProblems(Settings());
    if (!problems.empty()) {
        std::string text;
        for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
        return refuse(text);
    }
    // Needed just after a failed load, when the file may hold settings that never reached the
    // fields. Without the copy this save would replace them with defaults for good, so a failed
    // copy stops the save.
    if (m_loadFailed && FileExists(path)) {
        const std::string backup = FreeBackupName(path);
        if (!CopyOwnerOnly(path, backup)) {
            PrintOut("Could not keep a copy of " + path + " as " + backup + "; the file is left unchanged\n");
            return refuse("could not keep a copy of " + path + " as " + backup + "; the file is left unchanged");
        }
        m_backupPath = backup;
        PrintOut("Kept the previous configuration file as " + backup + "\n");
    }
    XMLDocument& doc = *m_document;
    // The parser tolerates stray text beside the root element, but written back at the end of
    // the file such text no longer parses, and the next start would lose every setting.
    for (tinyxml2::XMLNode* node = doc.FirstChild(); node;) {
        // Fetched before the node may be deleted, since a deleted node can no longer be asked for
        // its sibling.
        tinyxml2::XMLNode* next = node->NextSibling();
        if (node->ToText()) doc.DeleteNode(node);
        node = next;
    }
    XMLElement* root = doc.RootElement();
    if (!root) {
        // After a failed load there is nothing to keep: start a complete document instead.
        PrintOut("the document is empty\n");
        root = doc.NewElement("config");
        doc.InsertEndChild(root);
    }
    if (!root->FirstChildElement("master")) {
        XMLElement* master = doc.NewElement("master");
        master->InsertEndChild(doc.NewElement("url"));
        root->InsertEndChild(master);
    }
    XMLElement* master = root->FirstChildElement("master");
    SetText(ChildOrCreate(doc, master, "url"), url);
    // Written only when set or already in the file, so a file without them stays as it was.
    const std::pair<const char*, const std::string*> tlsFiles[] = {
        {"ca_file", &tls.ca_file}, {"client_cert", &tls.client_cert}, {"client_key", &tls.client_key}};
    // An element already in the file is written even when the value is now empty, or a cleared
    // setting would come back at the next load. Empty text reads back as not set.
    for (const auto& [element, value] : tlsFiles) {
        if (XMLElement* e = master->FirstChildElement(element))
            SetText(e, *value);
        else if (!value->empty())
            SetText(ChildOrCreate(doc, master, element), *value);
    }

    XMLElement* agent = ChildOrCreate(doc, root, "agent");
    agent->SetAttribute("start_on_launch", BoolText(start_on_launch));
    SetText(ChildOrCreate(doc, agent, "name"), name);
    SetText(ChildOrCreate(doc, agent, "idle_check_interval"), std::to_string(idle_check_interval));
    SetText(ChildOrCreate(doc, agent, "build_check_interval"), std::to_string(build_check_interval));
    XMLElement* browserElement = ChildOrCreate(doc, agent, "browser");
    SetText(browserElement, browser);
    browserElement->SetAttribute("headless", BoolText(headless));
    XMLElement* results = ChildOrCreate(doc, agent, "test_results_dir");
    SetText(results, test_results_dir);
    results->SetAttribute("archive", BoolText(archive));
    // Written only when the file has them or they are not the defaults: a file without them stays as it was.
    if (results->Attribute("archive_max_mb") || archive_max_mb != 2048)
        results->SetAttribute("archive_max_mb", archive_max_mb);
    if (results->Attribute("archive_keep_days") || archive_keep_days != 0)
        results->SetAttribute("archive_keep_days", archive_keep_days);
    SetText(ChildOrCreate(doc, agent, "execution_path"), execution_path);
    SetText(ChildOrCreate(doc, agent, "temp_directory"), temp_directory);
    SetText(ChildOrCreate(doc, agent, "test_timeout"), std::to_string(test_timeout));
    SetText(ChildOrCreate(doc, agent, "kill_grace"), std::to_string(kill_grace));
    SetText(ChildOrCreate(doc, agent, "immediate_next_test"), BoolText(immediate_next_test));
    // Written only when the file has it or it is not the default: a file without it stays as it was.
    if (XMLElement* limit = agent->FirstChildElement("log_max_mb"))
        SetText(limit, std::to_string(log_max_mb));
    else if (log_max_mb != 10)
        SetText(ChildOrCreate(doc, agent, "log_max_mb"), std::to_string(log_max_mb));
    // 200 is also the starting value in ReadFields; the two must stay the same, or a value left
    // out here would change at the next load.
    if (XMLElement* cap = agent->FirstChildElement("max_screenshots_mb"))
        SetText(cap, std::to_string(max_screenshots_mb));
    else if (max_screenshots_mb != 200)
        SetText(ChildOrCreate(doc, agent, "max_screenshots_mb"), std::to_string(max_screenshots_mb));

    // Updates the commands the file already has and adds no elements.
    if (XMLElement* frameworks = root->FirstChildElement("frameworks")) {
        const std::pair<const char*, const std::string*> commands[] = {{"rspec_command", &rspec_command},
                                                                       {"cucumber_command", &cucumber_command},
                                                                       {"mocha_js_command", &mocha_js_command},
                                                                       {"pytest_command", &pytest_command}};
        for (const auto& [element, value] : commands)
            if (XMLElement* e = frameworks->FirstChildElement(element)) SetText(e, *value);
    }

    // Written only when the file has the element or the value is not the default, so a file
    // without it stays as it was.
    if (XMLElement* host = root->FirstChildElement("update_host"))
        SetText(host, update_host);
    else if (update_host != DefaultUpdateHost)
        SetText(ChildOrCreate(doc, root, "update_host"), update_host);

    // ---- fleet operation: written only when set or already in the file ----
    if (XMLElement* status = agent->FirstChildElement("status_address"))
        SetText(status, status_address);
    else if (!status_address.empty())
        SetText(ChildOrCreate(doc, agent, "status_address"), status_address);
    // As with the address, a token that was cleared is written as empty text, so the old one does
    // not stay in the file.
    if (XMLElement* token = agent->FirstChildElement("status_token"))
        SetText(token, status_token);
    else if (!status_token.empty())
        SetText(ChildOrCreate(doc, agent, "status_token"), status_token);
    if (XMLElement* display = agent->FirstChildElement("virtual_display"))
        SetText(display, BoolText(virtual_display));
    else if (virtual_display)
        SetText(ChildOrCreate(doc, agent, "virtual_display"), BoolText(virtual_display));

    XMLElement* build = ChildOrCreate(doc, root, "build");
    // Rows have no link to the elements they came from, so the list is cleared and rebuilt.
    // Anything else inside the build element, such as a comment, goes with it.
    build->DeleteChildren();
    // Rows without a command are written as well. ReadFields places a command by counting
    // elements, so leaving out a blank row would move the ones after it up.
    for (size_t i = 0; i < pre_build_commands.size(); ++i) {
        const PreBuildCommand& row = pre_build_commands[i];
        XMLElement* c = doc.NewElement("command");
        SetText(c, row.command);
        c->SetAttribute("app_name", row.app_name.c_str());
        c->SetAttribute("category", "Command");
        c->SetAttribute("enabled", BoolText(row.enabled));
        c->SetAttribute("run_in_background", BoolText(row.run_in_background));
        c->SetAttribute("run_before_each_test_script", BoolText(row.run_before_each_test_script));
        c->SetAttribute("position", static_cast<int>(i));
        build->InsertEndChild(c);
    }

    XMLElement* envs = ChildOrCreate(doc, root, "environment_variables");
    // Also rebuilt from the fields, so an entry removed from the settings disappears from the
    // file.
    envs->DeleteChildren();
    for (size_t i = 0; i < environment_variables.size(); ++i) {
        const EnvVarEntry& entry = environment_variables[i];
        XMLElement* e = doc.NewElement("entry");
        e->SetAttribute("app_name", entry.app_name.c_str());
        e->SetAttribute("name", entry.name.c_str());
        e->SetAttribute("value", entry.value.c_str());
        e->SetAttribute("position", static_cast<int>(i));
        envs->InsertEndChild(e);
    }

    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // CStrSize includes the terminating null: for a text of 5 characters it is 6, and 5 are
    // written.
    const std::string text(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
    // Environment values often hold tokens and passwords: owner-only, also for an existing file.
    std::string why;
    if (!WriteFileAtomically(path, text, 0600, why)) return refuse(why);
    // Cleared just after a successful write: the file now matches the fields, so the next save
    // makes no copy. If the write fails, the flag stays set and another try keeps a copy again.
    m_loadFailed = false;
    return true;
}

// Looks up the machine's own host name and returns the first IPv4 address the resolver lists,
// which depends on the hosts file and may be a loopback address. Empty when the name or its
// address cannot be found; LoadFile uses the result as the agent name.
std::string GetMachineIPv4Address() {
    std::string host = wxGetFullHostName().utf8_string();
    if (host.empty()) return {};
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    char text[INET_ADDRSTRLEN] = {};
    auto* addr = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    std::string result;
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text)) result = text;
    // The list belongs to the caller and is released after the address was copied into result.
    freeaddrinfo(found);
    return result;
}
