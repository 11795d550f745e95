// The agent's configuration: agent-config.xml in the configuration folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config/TlsSettings.h"

namespace tinyxml2 {
class XMLDocument;
}

// The agent's version, shown on the About box and page and compared by the update check.
inline constexpr const char* AgentVersion = "2.2.1";

// Server URL used until a configuration file names one.
inline constexpr const char* DefaultServerUrl = "http://localhost:3618";

struct PreBuildCommand {
    std::string app_name;  // empty: every application
    std::string category = "Command";
    std::string command;
    bool enabled = true;
    bool run_before_each_test_script = false;
    bool run_in_background = false;
    int position = 0;
};

struct EnvVarEntry {
    std::string app_name;
    std::string name;
    std::string value;
    int position = 0;
};

// The product's web host (scheme, host and port) that serves the version service and releases.
inline constexpr const char* DefaultUpdateHost = "https://updates.tandrel.example";

// The typed settings, a plain value. Worker threads read copies of it (see BuildCycle), so a
// settings apply on the GUI thread never races their reads.
struct AgentSettings {
    std::string url = DefaultServerUrl;
    // <master><ca_file>, <client_cert>, <client_key>: for every request to the server at url, and
    // for the update host when it is that same server (scheme, host and port).
    TlsSettings tls;
    std::string name;
    bool start_on_launch = false;
    int idle_check_interval = 15;
    int build_check_interval = 5;
    std::string browser = "chrome";
    bool headless = false;
    std::string test_results_dir;
    bool archive = true;
    std::string execution_path;
    std::string temp_directory;
    int test_timeout = 3600;  // seconds a build test may run; 0: no limit
    int kill_grace = 10;      // seconds between SIGTERM and SIGKILL when a test is ended
    // Ask for the next test as soon as a result is handled instead of after the build-check sleep.
    bool immediate_next_test = false;
    // <agent><max_screenshots_mb>: the most screenshots one result carries, in MiB (0: none).
    int max_screenshots_mb = 200;
    // <agent><log_max_mb>: the activity log and the crash log are rotated past this size (MiB).
    int log_max_mb = 10;
    // Attributes of <test_results_dir>: the archive is pruned, oldest test first, to at most
    // archive_max_mb MiB and tests at most archive_keep_days days old (0: no age limit).
    int archive_max_mb = 2048;
    int archive_keep_days = 0;
    std::vector<PreBuildCommand> pre_build_commands;
    std::vector<EnvVarEntry> environment_variables;
    std::string rspec_command;
    std::string cucumber_command;
    std::string mocha_js_command;
    std::string pytest_command;
    std::string npx_command;  // set by the Settings page only, never stored
    std::string update_host = DefaultUpdateHost;  // <update_host>, a direct child of <config>

    // ---- fleet operation (status endpoint) ----
    // <agent><status_address>HOST:PORT</status_address>: where /healthz and /metrics are served;
    // empty: no status endpoint.
    std::string status_address;
    // <agent><status_token>: what other machines must show to see the status page, its API and
    // the screen (a secret: masked wherever settings are shown, never logged); empty: none.
    std::string status_token;
    // <agent><virtual_display>true</virtual_display>: the agent runs an Xvfb display of its own
    // and gives it to the tests (their DISPLAY) for headed browsers on a machine without one.
    bool virtual_display = false;

    // The distinct non-empty application names of the environment entries, in first-seen order.
    std::vector<std::string> ApplicationNames() const;
};

// The settings plus the parsed XML document they came from. Saving writes the fields back into
// that document, so elements the agent does not know survive a save.
class AgentConfig : public AgentSettings {
public:
    AgentConfig();
    ~AgentConfig();
    AgentConfig(const AgentConfig&) = delete;
    AgentConfig& operator=(const AgentConfig&) = delete;

    // Reads GetConfigFilePath() (copying the sample there first when missing). False when the file
    // could not be read or parsed, or holds a value the agent cannot use (an interval that is not
    // a number, a server URL that is not one); the fields are then the defaults a fresh agent
    // would start with, and the file is left as it is.
    bool Load();
    bool LoadFile(const std::string& path);
    // Why the last Load/LoadFile returned false: "line L, column C: what is wrong and what was
    // expected" (without a position when the file could not be read at all); empty after success.
    const std::string& LoadError() const { return m_loadError; }
    // Position of that mistake, 1-based; 0 when unknown.
    int LoadErrorLine() const { return m_errorLine; }
    int LoadErrorColumn() const { return m_errorColumn; }

    // Writes the fields into the document and the document to GetConfigFilePath(), readable by
    // its owner only (it may hold tokens in environment values). After a failed load the file on
    // disk is one the agent could not read, so it is first copied to
    // "<file>.bak-YYYYMMDD-HHMMSS" (never over an existing copy): a typo must not cost the user
    // every other setting in it.
    // False when nothing was written: a value holds a control character, or the file could not
    // be replaced (read-only, full disk, ...); `error` then names the file and the reason, and
    // the file on disk is as it was. Written whole or not at all (see WriteFileAtomically).
    bool Save(std::string* error = nullptr);
    bool SaveFile(const std::string& path, std::string* error = nullptr);
    // The copy the last save made, empty when none was needed.
    const std::string& BackupPath() const { return m_backupPath; }

    const AgentSettings& Settings() const { return *this; }

private:
    void ReadFields();
    void FallBackToDefaults();

    std::unique_ptr<tinyxml2::XMLDocument> m_document;
    std::string m_loadError;
    int m_errorLine = 0;
    int m_errorColumn = 0;
    bool m_loadFailed = false;
    std::string m_backupPath;
};

// Machine's IPv4 address in dotted form, from resolving its full host name; empty on failure.
std::string GetMachineIPv4Address();
