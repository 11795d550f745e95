/*
 * Turns the arguments into a CommandLine value and then carries out what that value alone can
 * decide. ParseCommandLine prints nothing and touches no folder: it hands the arguments to
 * wxCmdLineParser, catches the parser's messages, and records an action or an error.
 * ApplyCommandLine follows: it prints help, the version or the error, or else settles the
 * configuration folder and returns -1 so that the program goes on. StatusAddressExposureWarning
 * stands apart and works on the address text only.
 */
#include "core/app/CommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <filesystem>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/log/Console.h"

namespace {

// The new machine's configuration folder: private, with whatever parents it needs.
void CreateFolderWithParents(const std::string& folder) {
    // A folder that already exists is no error here. Only the last folder is made private; created
    // parents keep the default mode. Errors are not reported from here: ApplyCommandLine looks for
    // the folder again afterwards and reports it if it is still missing.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
}

// wxCmdLineParser reports a parse error through the global message output; this keeps the text
// so the caller decides where it goes (and nothing depends on an application object existing).
class KeptMessages : public wxMessageOutput {
  public:
    // Appends, so that several messages from one parse are all kept.
    void Output(const wxString& text) override { m_text += text; }
    const wxString& Text() const { return m_text; }

  private:
    wxString m_text;
};

// Installs a message output for as long as the object lives and puts the previous one back on any
// way out of the scope, exceptions included. It does not own the replacement, which must outlive
// it.
class MessageOutputSwap {
  public:
    explicit MessageOutputSwap(wxMessageOutput* replacement)
        : m_previous(wxMessageOutput::Set(replacement)) {}
    ~MessageOutputSwap() { wxMessageOutput::Set(m_previous); }

  private:
    wxMessageOutput* m_previous;
};

// ParseCommandLine looks the options up by their long names as plain strings, so a name changed
// here must be changed there and in kUsage. The help flag on -h is what makes Parse return -1. The
// table carries no length: the wxCMD_LINE_NONE entry ends it and must stay last.
const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help and exit", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "headless", "run without a window (as a service, over SSH, in a container)",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "config-dir", "configuration folder (wins over TANDREL_AGENT_CONFIG_DIR)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "check-updates", "check once for a newer release, print the answer and exit",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "verbose", "headless: also print the DEBUG lines", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "log-format",
     "headless console lines: text (\"YYYY-MM-DD HH:MM:SS LEVEL message\", the default) or json (one object per line)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "status-address",
     "serve /healthz and /metrics on HOST:PORT (e.g. 127.0.0.1:9464; wins over the configuration)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "status-token",
     "the token other machines must show to see the status page (wins over the configuration)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "virtual-display",
     "give the tests a display of the agent's own (an Xvfb it runs) for headed browsers", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "configure",
     "write --server, --name and --app-env into the configuration file, print what changed and exit",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "server", "with --configure: the build server's URL", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "name", "with --configure: this agent's name", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "app-env",
     "with --configure: an environment variable for an application, APP:VAR=VALUE (repeatable)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// Written out rather than generated: the parser names every value "<str>" and has no place for
// the configuration folder's rule or the exit statuses.
const char* const kUsage =
    "Tandrel Agent - build agent for the Tandrel CI server.\n"
    "Usage: tandrel-agent [--headless] [--config-dir DIR] [--status-address HOST:PORT]\n"
    "                     [--status-token TOKEN] [--log-format text|json] [--verbose] [--virtual-display]\n"
    "       tandrel-agent --configure --server URL --name NAME [--app-env APP:VAR=VALUE]... [--config-dir DIR]\n"
    "       tandrel-agent --check-updates | --version | --help\n"
    "\n"
    "  -h, --help                 show this help and exit\n"
    "  --version                  print the version and exit\n"
    "  --headless                 run without a window (as a service, over SSH, in a container)\n"
    "  --config-dir DIR           configuration folder (see below)\n"
    "  --status-address HOST:PORT serve /healthz and /metrics there, e.g. 127.0.0.1:9464 (wins over\n"
    "                             <agent><status_address>); bind a loopback address unless others must reach it\n"
    "                             (the same address serves the status page, /api/status, /api/events, /screen.png)\n"
    "  --status-token TOKEN       what other machines must show for the status page (Bearer header or\n"
    "                             /?token=); prefer <agent><status_token>: a command line is visible to ps\n"
    "  --log-format text|json     headless console: \"YYYY-MM-DD HH:MM:SS LEVEL message\" lines (default),\n"
    "                             or one JSON object per line\n"
    "  --verbose                  headless console: also the DEBUG lines\n"
    "  --virtual-display          run an Xvfb display of the agent's own and give it to the tests only\n"
    "                             (their DISPLAY), for headed browsers without a desktop; needs the\n"
    "                             package xvfb (same as <agent><virtual_display>true</virtual_display>)\n"
    "  --check-updates            check once for a newer release, print the answer and exit\n"
    "  --configure                write the server URL, the agent name and environment variables into\n"
    "                             agent-config.xml (kept: everything else), print what changed and exit\n"
    "  --server URL               with --configure: the build server, http:// or https://\n"
    "  --name NAME                with --configure: this agent's name on the server\n"
    "  --app-env APP:VAR=VALUE    with --configure: variable VAR for application APP's tests (repeatable)\n"
    "\n"
    "Configuration folder: --config-dir DIR when given (it must exist, except with --configure);\n"
    "else $TANDREL_AGENT_CONFIG_DIR when it names an existing folder; else ~/.tandrel (created).\n"
    "It holds agent-config.xml, the pid file and the outbox.\n"
    "\n"
    "Exit status: 0 done (or stopped by SIGTERM, SIGINT or SIGHUP); 1 cannot start or cannot\n"
    "read/write the configuration (another agent running, unusable file, status address refused);\n"
    "2 wrong command line, no configuration folder, or a value --configure refuses.\n"
    "--check-updates: 0 answered (newer release or up to date), 1 the check failed.\n";

const char* const kTryHelp = "Try 'tandrel-agent --help' for more information.\n";

// Removes line ends at the end only: "bad option\r\n" becomes "bad option", and breaks inside the
// text stay.
std::string TrimLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string VersionLine() { return std::string("Tandrel Agent ") + AgentVersion + "\n"; }

// The checks run in a fixed order and the first that fails decides the error. Help and parse
// errors come first, then the single values, then the --configure group, and last --version and
// --check-updates. So --configure with both its values wins over --version, while --version with a
// stray --server is a usage error.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    // UTF-8 whatever the process locale (it is not set up yet); other bytes as the C library sees them.
    std::vector<wxString> texts{"tandrel-agent"};
    for (const std::string& arg : args) {
        wxString text = wxString::FromUTF8(arg);
        // FromUTF8 gives an empty string for bytes that are not valid UTF-8. An empty result from
        // a non-empty argument is therefore the sign to convert again with the C library's rules,
        // while an argument that really is empty stays empty.
        texts.push_back(text.empty() && !arg.empty() ? wxString(arg.c_str(), wxConvLibc) : text);
    }
    // argv only points into these buffers, so texts and buffers must both live until SetCmdLine
    // has read them. All buffers are made before the first pointer is taken, so the vector no
    // longer grows once argv refers to it.
    std::vector<wxWCharBuffer> buffers;
    std::vector<wxChar*> argv;
    for (const wxString& text : texts) buffers.push_back(text.wc_str());
    for (wxWCharBuffer& buffer : buffers) argv.push_back(buffer.data());
    argv.push_back(nullptr);

    wxCmdLineParser parser(kOptions);
    // The count includes the program name placed first in texts, which the parser skips as it
    // would argv[0]; the closing null pointer is not counted.
    parser.SetCmdLine(static_cast<int>(texts.size()), argv.data());
    parser.SetLogo("Tandrel Agent " + wxString(AgentVersion) + " - build agent for the Tandrel CI server.");

    CommandLine result;
    result.usage = kUsage;

    // Declared outside the inner block, so that the text can still be read after the previous
    // message output is back.
    KeptMessages messages;
    int rc = 0;
    {
        MessageOutputSwap swap(&messages);
        // false keeps the parser from showing its own usage text. The result is 0 for a good
        // command line, -1 when help was asked for, and positive for a syntax error.
        rc = parser.Parse(false);
    }
    if (rc == -1) {
        result.action = CommandLine::Action::Help;
        return result;
    }
    if (rc != 0) {
        result.action = CommandLine::Action::UsageError;
        // One line, as command-line tools say it; the parser may add more.
        result.error = TrimLineEnds(messages.Text().utf8_string());
        // Without a line break find returns npos, and substr then keeps the whole text.
        result.error = result.error.substr(0, result.error.find('\n'));
        if (result.error.empty()) result.error = "invalid command line";
        return result;
    }

    wxString folder;
    if (parser.Found("config-dir", &folder)) {
        result.configDir = folder.utf8_string();
        // An empty configDir means "not given" to ApplyCommandLine, so "--config-dir=" is refused
        // here; otherwise it would silently select the usual folder.
        if (result.configDir.empty()) {
            result.action = CommandLine::Action::UsageError;
            result.error = "Option 'config-dir' requires a folder.";
            return result;
        }
    }
    result.headless = parser.Found("headless");

    wxString text;
    result.verbose = parser.Found("verbose");
    result.virtualDisplay = parser.Found("virtual-display");
    if (parser.Found("log-format", &text)) {
        // The comparison is exact, so "JSON" is refused as well.
        if (text != "text" && text != "json") {
            result.action = CommandLine::Action::UsageError;
            result.error = "--log-format is text or json, not '" + text.utf8_string() + "'.";
            return result;
        }
        result.jsonLog = text == "json";
    }
    if (parser.Found("status-address", &text)) {
        result.statusAddress = text.utf8_string();
        // Refused for the same reason as an empty --config-dir: an empty statusAddress stands for
        // an option that was not given.
        if (result.statusAddress.empty()) {
            result.action = CommandLine::Action::UsageError;
            result.error = "Option 'status-address' requires HOST:PORT.";
            return result;
        }
    }
    if (parser.Found("status-token", &text)) {
        result.statusToken = text.utf8_string();
        // "--status-token --verbose" is a forgotten value, not a token.
        if (result.statusToken.empty() || result.statusToken[0] == '-') {
            result.action = CommandLine::Action::UsageError;
            result.error = "Option 'status-token' requires a token (one that does not begin with '-').";
            return result;
        }
    }
    if (parser.Found("server", &text)) result.server = text.utf8_string();
    if (parser.Found("name", &text)) result.agentName = text.utf8_string();
    // Found hands back a single value for an option, so the repeated --app-env values are
    // collected from the full argument list, which keeps their order.
    for (const wxCmdLineArg& arg : parser.GetArguments())
        if (arg.GetKind() == wxCMD_LINE_OPTION && arg.GetLongName() == "app-env")
            result.appEnv.push_back(arg.GetStrVal().utf8_string());
    // True when any option that belongs to --configure was given, so that using one without it can
    // be reported below.
    const bool configureOptions = parser.Found("server") || parser.Found("name") || !result.appEnv.empty();
    if (parser.Found("configure")) {
        // Only the presence of both options is checked at this point; their values are passed on
        // as they were typed.
        if (!parser.Found("server") || !parser.Found("name")) {
            result.action = CommandLine::Action::UsageError;
            result.error = "--configure needs --server URL and --name NAME.";
            return result;
        }
        result.action = CommandLine::Action::Configure;
        return result;
    }
    // An error instead of ignoring them: someone who types --server without --configure would
    // otherwise start the agent and believe the setting was saved.
    if (configureOptions) {
        result.action = CommandLine::Action::UsageError;
        result.error = "--server, --name and --app-env are only used with --configure.";
        return result;
    }
    // With both switches --version wins. With neither, action keeps its default, Run, and headless
    // only says which form of running is meant.
    if (parser.Found("version"))
        result.action = CommandLine::Action::Version;
    else if (parser.Found("check-updates"))
        result.action = CommandLine::Action::CheckUpdates;
    return result;
}

// Leaves out argv[0] and passes the bytes on unchanged; the other overload does all the decoding.
CommandLine ParseCommandLine(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return ParseCommandLine(args);
}

// Help, Version and UsageError end here without looking at the configuration folder, so they work
// on a machine that has none. The other three actions need the folder: it is created if
// --configure may do so, then checked, then set as the override, and -1 tells the caller to carry
// on.
int ApplyCommandLine(const CommandLine& commandLine) {
    switch (commandLine.action) {
        case CommandLine::Action::Help:
            PrintOut(commandLine.usage);
            return 0;
        case CommandLine::Action::Version:
            PrintOut(VersionLine());
            return 0;
        case CommandLine::Action::UsageError:
            // The whole usage would bury the one line that says what was wrong.
            PrintErr("tandrel-agent: " + commandLine.error + "\n" + kTryHelp);
            return kUsageExitStatus;
        case CommandLine::Action::CheckUpdates:
        case CommandLine::Action::Run:
        case CommandLine::Action::Configure:
            break;
    }
    // Setting up a new machine: the folder the configuration goes into may not exist yet.
    if (commandLine.action == CommandLine::Action::Configure && !commandLine.configDir.empty() &&
        !DirectoryExists(commandLine.configDir))
        CreateFolderWithParents(commandLine.configDir);
    if (!commandLine.configDir.empty()) {
        // Unlike the environment variable, an explicit folder that is not there is a mistake to
        // report, not a reason to fall back to another agent's folder.
        if (!DirectoryExists(commandLine.configDir)) {
            // Also the message for a folder that CreateFolderWithParents could not create.
            PrintErr("tandrel-agent: --config-dir: no such folder: " + commandLine.configDir + "\n");
            return kUsageExitStatus;
        }
        SetConfigDirOverride(commandLine.configDir);
    }
    // Asked last, once an explicit folder has been handed over. Its text says what is wrong and is
    // printed as it stands, with the same exit status as a wrong command line.
    std::string problem;
    if (!ConfigDirAvailable(&problem)) {
        PrintErr("tandrel-agent: " + problem + "\n");
        return kUsageExitStatus;
    }
    return -1;
}

// Judges the text of the address only and looks up no name. It returns the warning and leaves it
// to the caller to show it; the address itself is not refused.
std::string StatusAddressExposureWarning(const std::string& address) {
    if (address.empty()) return {};
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:9464" gives "[::1]", and the next
    // step takes off the brackets to leave "::1". A name without a colon is taken as the host.
    const size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string lower;
    // Lowers ASCII letters only, so the result does not depend on the locale: "LocalHost" becomes
    // "localhost".
    for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool loopback = lower == "localhost" || lower == "::1" || lower.rfind("127.", 0) == 0 ||
                          lower.rfind("::ffff:127.", 0) == 0;
    if (loopback) return {};
    return "status endpoint: " + address +
           " can be reached from other machines, and it has no authentication; bind 127.0.0.1 unless your "
           "monitoring must reach the agent from another machine";
}
