// The program's own command line, read before any toolkit start-up so that every option works
// without a display.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    enum class Action {
        Run,           // the window, or the console service with `headless`
        Help,          // usage on standard output, exit 0
        Version,       // "Tandrel Agent <version>", exit 0
        CheckUpdates,  // one update check, printed; exit status from the check
        Configure,     // --configure: writes the configuration file, prints what changed
        UsageError,    // `error` and the usage on standard error, exit 2
    };
    Action action = Action::Run;
    bool headless = false;
    std::string configDir;  // empty: the usual configuration-folder rule
    bool verbose = false;            // --verbose: the headless console's DEBUG lines too
    bool jsonLog = false;            // --log-format json
    std::string statusAddress;  // --status-address: wins over <agent><status_address>
    std::string statusToken;    // --status-token: wins over <agent><status_token>
    bool virtualDisplay = false;  // --virtual-display: on whatever <agent><virtual_display> says
    // --configure
    std::string server;
    std::string agentName;
    std::vector<std::string> appEnv;  // every --app-env, in order
    std::string usage;      // always filled
    std::string error;      // UsageError only: what was wrong, without a line end
};

// Arguments after the program name, as UTF-8 texts.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
CommandLine ParseCommandLine(int argc, char** argv);

// What `--version` prints, line end included.
std::string VersionLine();

inline constexpr int kUsageExitStatus = 2;

// Does what the command line alone decides: prints help, the version or a usage error, checks
// and applies --config-dir. Returns the exit status when the program should end now, else -1.
int ApplyCommandLine(const CommandLine& commandLine);

// A warning for a status address that other machines can reach (the endpoint has no
// authentication): anything but a loopback host. Empty for a loopback or an empty address.
std::string StatusAddressExposureWarning(const std::string& address);

// --check-updates: one check, printed on standard output; returns the exit status.
int RunCheckUpdatesAction(int argc, char** argv);
