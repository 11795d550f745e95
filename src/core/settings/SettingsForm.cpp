/*
 * Takes the raw text of the settings page through checks and clean-ups into AgentSettings. The
 * Check functions change no settings: they return messages and, for the results folder, a
 * corrected text. ApplySettingsForm uses the same trimming helpers and number limits, but it does
 * not normalise the results folder, so a corrected text has to be in the form before the form is
 * applied. ResultsFolderProblem stands apart because it really creates the folder and a probe
 * file. No state is kept between calls.
 */
#include "core/settings/SettingsForm.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/config/AppPaths.h"
#include "core/config/CheckServerUrl.h"
#include "core/config/ControlCharacters.h"
#include "core/config/RunLimits.h"
#include "core/text/Trim.h"

namespace {

// Shared by the trimming helpers, so the checks and the saved values agree on what counts as white
// space at the ends.
const char* const kWhiteSpace = " \t\r\n\v\f";

// wxFileName expands "~" only as the first folder of a path, so a bare "~" would otherwise end
// up as a folder named "~" in the current folder.
std::string ExpandBareTilde(const std::string& path) {
    if (path == "~") return wxGetHomeDir().utf8_string();
    return path;
}

// Relative paths are resolved against the current folder, and "." and ".." are worked out on the
// text alone, without following symbolic links.
std::string NormalisedPath(const std::string& path) {
    wxFileName name(wxString::FromUTF8(ExpandBareTilde(path)));
    name.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return name.GetFullPath().utf8_string();
}

// "/home/lab/results" gives "/home/lab"; "/results" gives an empty text, which ParentExists reads
// as the root.
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A folder right under the root has an empty text before its last "/"; its parent is the root.
bool ParentExists(const std::string& parent) { return DirectoryExists(parent.empty() ? "/" : parent); }

}  // namespace

std::string TrimTrailingWhiteSpace(const std::string& text) { return TrimRight(text, kWhiteSpace); }

std::string TrimLeadingWhiteSpace(const std::string& text) { return TrimLeft(text, kWhiteSpace); }

// Gathers the problems of all three fields instead of stopping at the first, so the user can mend
// them in one go. The URL branches exclude each other and add one message at most.
SettingsCheck CheckSettingsForm(const std::string& url, const std::string& agentName,
                                const std::string& resultsDir) {
    SettingsCheck check;
    if (TrimUrl(url).empty()) {
        check.messages.push_back(_("Tandrel Server URL cannot be empty.").utf8_string());
    } else if (std::string control = ControlCharacterProblem(_("Tandrel Server URL").utf8_string(), TrimUrl(url));
               !control.empty()) {
        // Named for what it is, before the URL rules would call a line break a blank.
        check.messages.push_back(control);
    } else if (const std::string why = CheckServerUrl(TrimUrl(url)); !why.empty()) {
        check.messages.push_back(wxString::Format(_("Tandrel Server URL \"%s\" cannot be used: %s."),
                                                  wxString::FromUTF8(TrimUrl(url)), wxString::FromUTF8(why))
                                     .utf8_string());
    }
    // Checked as saved: the tabs that the name loses with its blanks are no concern.
    if (std::string control = ControlCharacterProblem(_("Agent Name").utf8_string(), CleanAgentName(agentName));
        !control.empty())
        check.messages.push_back(control);
    if (agentName.empty()) check.messages.push_back(_("Agent Name cannot be empty.").utf8_string());
    if (resultsDir.empty()) {
        check.messages.push_back(_("Test results directory cannot be empty.").utf8_string());
        // Without a folder there is nothing to normalise, and the parent check would speak about a
        // path nobody typed.
        return check;
    }

    std::string text = TrimTrailingWhiteSpace(resultsDir);
    // The separator has to go before the path is taken apart: with "/data/results/" ParentOf would
    // return "/data/results", the folder itself, and its absence would be reported although it may
    // still be created.
    if (!text.empty() && (text.back() == '/' || text.back() == '\\')) {
        text.pop_back();
        check.correctedResultsDir = text;
    }
    std::string normalised = NormalisedPath(text);
    // Replaces the correction made above, since the normalised path already lacks the separator.
    // When nothing differs, correctedResultsDir stays unset and the field keeps its text.
    if (normalised != text) check.correctedResultsDir = normalised;

    std::string parent = ParentOf(normalised);
    // Only the parent must exist; the last folder may be missing, as ResultsFolderProblem can make
    // it.
    if (!ParentExists(parent))
        check.messages.push_back("Test results' parent directory in setting '" + parent +
                                 "' does not exist!");
    return check;
}

std::string TrimUrl(const std::string& typed) { return TrimTrailingWhiteSpace(TrimLeadingWhiteSpace(typed)); }

std::string AgentNameChangeNote(const std::string& typed) {
    // Compared without the blanks around it, so " lab01 " gives no note: only a change inside the
    // name is worth telling.
    const std::string shown = TrimLeadingWhiteSpace(TrimTrailingWhiteSpace(typed));
    const std::string saved = CleanAgentName(typed);
    // A name with nothing left after cleaning gets no note, as there is no saved name to show.
    if (saved.empty() || saved == shown) return {};
    return wxString::Format(_("The agent name \"%s\" is saved as \"%s\": an agent name cannot contain blanks."),
                            wxString::FromUTF8(shown), wxString::FromUTF8(saved))
        .utf8_string();
}

std::string ResultsFolderProblem(const std::string& folder) {
    const wxString shown = wxString::FromUTF8(folder);
    // mkdir makes one level only, so the parent must be there. The second DirectoryExists accepts
    // a folder that something else created between the first look and mkdir. The umask narrows the
    // 0777.
    if (!DirectoryExists(folder) && mkdir(folder.c_str(), 0777) != 0 && !DirectoryExists(folder)) {
        return wxString::Format(_("The test results folder %s cannot be created (%s). Choose a folder the agent "
                                  "can create, or create it yourself."),
                                shown, wxString::FromUTF8(std::strerror(errno)))
            .utf8_string();
    }
    // A probe file, not the permission bits: root ignores those, a read-only mount does not.
    std::string pattern = folder + "/.tandrel-write-check-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // closing zero; the same buffer then names the file to unlink.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return wxString::Format(_("The test results folder %s cannot be written (%s): tests could not leave their "
                                  "results there. Choose a folder the agent can write to."),
                                shown, wxString::FromUTF8(std::strerror(errno)))
            .utf8_string();
    }
    // Creating the file was the whole test, so it is closed and removed at once and leaves nothing
    // among the results.
    close(fd);
    unlink(name.data());
    return {};
}

// An empty result means both fields can be used. 0 passes in both: it means no limit for the test
// time and no waiting for the grace.
std::vector<std::string> CheckRunLimitFields(const std::string& testTimeout, const std::string& killGrace) {
    std::vector<std::string> messages;
    if (!ParseSeconds(testTimeout))
        messages.push_back(
            _("Test time limit must be a whole number of seconds (0 for no limit).").utf8_string());
    std::optional<int> grace = ParseSeconds(killGrace);
    // The limit is written out in the message as well, so a change of kMaxKillGrace needs a new
    // text there.
    if (!grace || *grace > kMaxKillGrace)
        messages.push_back(_("Kill grace must be a whole number of seconds from 0 to 600.").utf8_string());
    return messages;
}

std::vector<std::string> CheckRetentionFields(const std::string& logMaxMb, const std::string& archiveMaxMb,
                                              const std::string& archiveKeepDays) {
    std::vector<std::string> messages;
    // ParseSeconds serves here as the parser for whole numbers; MiB and days go through it
    // unchanged.
    std::optional<int> log = ParseSeconds(logMaxMb);
    // Zero is refused for the log alone, where it does not stand for "no limit" as it does in the
    // two archive fields.
    if (!log || *log < 1)
        messages.push_back(_("Log size limit must be a whole number of MiB, at least 1.").utf8_string());
    if (!ParseSeconds(archiveMaxMb))
        messages.push_back(_("Archive size limit must be a whole number of MiB (0 for no size limit).").utf8_string());
    if (!ParseSeconds(archiveKeepDays))
        messages.push_back(_("Archive age limit must be a whole number of days (0 for no age limit).").utf8_string());
    return messages;
}

std::string JoinMessages(const std::vector<std::string>& messages) {
    std::string text;
    // The last message gets its line break too; an empty list gives an empty text.
    for (const auto& message : messages) text += message + "\n";
    return text;
}

std::string CleanAgentName(const std::string& typed) {
    std::string name;
    // The trim takes line breaks off the end, while the loop drops only blanks and tabs. A line
    // break inside the name therefore survives, and CheckSettingsForm can report it. Bytes of
    // multi-byte UTF-8 characters never equal a blank or a tab, so such characters stay whole.
    for (char c : TrimTrailingWhiteSpace(typed))
        if (c != ' ' && c != '\t') name += c;
    return name;
}

std::vector<EnvVarEntry> EnvironmentEntriesFromRows(const std::vector<EnvRowCells>& rows) {
    std::vector<EnvVarEntry> entries;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string app = TrimLeadingWhiteSpace(rows[i].app);
        std::string name = TrimLeadingWhiteSpace(rows[i].name);
        // An empty value is no reason to drop a row: a variable may be set to nothing.
        if (app.empty() || name.empty()) continue;
        entries.push_back({TrimTrailingWhiteSpace(app), TrimTrailingWhiteSpace(name),
                           TrimTrailingWhiteSpace(TrimLeadingWhiteSpace(rows[i].value)),
                           static_cast<int>(i)});
    }
    return entries;
}

// Overwrites the settings field by field; those the form does not carry keep their value. Text
// goes through the trimming helpers, while the numbers typed as text are parsed again and tested
// against the limits of the Check functions.
void ApplySettingsForm(const SettingsForm& form, AgentSettings& settings) {
    settings.url = TrimUrl(form.url);
    settings.start_on_launch = form.startOnLaunch;
    settings.immediate_next_test = form.immediateNextTest;
    settings.name = CleanAgentName(form.agentName);
    settings.idle_check_interval = form.idleCheckInterval;
    settings.build_check_interval = form.buildCheckInterval;
    settings.execution_path = TrimTrailingWhiteSpace(form.executionPath);
    settings.test_results_dir = TrimTrailingWhiteSpace(form.testResultsDir);
    settings.archive = form.archive;
    settings.rspec_command = TrimTrailingWhiteSpace(form.rspecCommand);
    settings.cucumber_command = TrimTrailingWhiteSpace(form.cucumberCommand);
    settings.mocha_js_command = TrimTrailingWhiteSpace(form.mochaJsCommand);
    settings.pytest_command = TrimTrailingWhiteSpace(form.pytestCommand);
    settings.npx_command = TrimTrailingWhiteSpace(form.npxCommand);

    // The list is rebuilt from the form, so it must be emptied first or each Apply would add the
    // rows once more.
    settings.pre_build_commands.clear();
    for (size_t i = 0; i < form.commands.size(); ++i) {
        const CommandRowForm& row = form.commands[i];
        PreBuildCommand command;
        command.category = "Command";
        // Both 0 (all apps) and -1 (no choice) are stored as an empty application name; the item's
        // text is used from index 1 on.
        command.app_name =
            row.appSelection > 0 ? TrimTrailingWhiteSpace(row.appSelectionText) : std::string();
        command.command = TrimTrailingWhiteSpace(row.command);
        command.enabled = row.enabled;
        command.run_before_each_test_script = row.runBeforeEachTest;
        command.run_in_background = row.runInBackground;
        // Rows with an empty command are stored too, so a command's position stays equal to its
        // row on the page.
        command.position = static_cast<int>(i);
        settings.pre_build_commands.push_back(command);
    }

    settings.environment_variables = EnvironmentEntriesFromRows(form.envRows);
    settings.headless = form.headless;
    settings.temp_directory = form.tempDirectory;
    // Unusable values never get here (Apply checks first); keep what was there if they do.
    if (std::optional<int> timeout = ParseSeconds(form.testTimeout)) settings.test_timeout = *timeout;
    std::optional<int> grace = ParseSeconds(form.killGrace);
    // A grace above the limit is ignored rather than cut down to it, so the earlier value stays.
    if (grace && *grace <= kMaxKillGrace) settings.kill_grace = *grace;
    std::optional<int> logMax = ParseSeconds(form.logMaxMb);
    if (logMax && *logMax >= 1) settings.log_max_mb = *logMax;
    if (std::optional<int> v = ParseSeconds(form.archiveMaxMb)) settings.archive_max_mb = *v;
    if (std::optional<int> v = ParseSeconds(form.archiveKeepDays)) settings.archive_keep_days = *v;
}

// Compares what was typed, not what would be saved: "10" and "10 " differ although trimming may
// make them equal. A field added to SettingsForm must be added here too, or an edit to it alone
// would not be noticed.
bool SameSettingsForm(const SettingsForm& a, const SettingsForm& b) {
    auto sameRow = [](const CommandRowForm& x, const CommandRowForm& y) {
        return x.appSelection == y.appSelection && x.appSelectionText == y.appSelectionText &&
               x.command == y.command && x.enabled == y.enabled && x.runInBackground == y.runInBackground &&
               x.runBeforeEachTest == y.runBeforeEachTest;
    };
    auto sameEnv = [](const EnvRowCells& x, const EnvRowCells& y) {
        return x.app == y.app && x.name == y.name && x.value == y.value;
    };
    // Equal sizes are settled first because the loops below index both lists by the length of a's.
    if (a.commands.size() != b.commands.size() || a.envRows.size() != b.envRows.size()) return false;
    for (size_t i = 0; i < a.commands.size(); ++i)
        if (!sameRow(a.commands[i], b.commands[i])) return false;
    for (size_t i = 0; i < a.envRows.size(); ++i)
        if (!sameEnv(a.envRows[i], b.envRows[i])) return false;
    return a.url == b.url && a.agentName == b.agentName && a.startOnLaunch == b.startOnLaunch &&
           a.immediateNextTest == b.immediateNextTest && a.buildCheckInterval == b.buildCheckInterval &&
           a.idleCheckInterval == b.idleCheckInterval && a.testResultsDir == b.testResultsDir &&
           a.archive == b.archive && a.executionPath == b.executionPath && a.rspecCommand == b.rspecCommand &&
           a.cucumberCommand == b.cucumberCommand && a.mochaJsCommand == b.mochaJsCommand &&
           a.pytestCommand == b.pytestCommand && a.npxCommand == b.npxCommand && a.headless == b.headless &&
           a.tempDirectory == b.tempDirectory && a.testTimeout == b.testTimeout && a.killGrace == b.killGrace &&
           a.logMaxMb == b.logMaxMb && a.archiveMaxMb == b.archiveMaxMb && a.archiveKeepDays == b.archiveKeepDays;
}
