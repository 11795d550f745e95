/*
 * Finds control characters in settings values and words a message for each affected value.
 * ControlCharacterProblem scans one value byte by byte and reports its first offending character,
 * while ControlCharacterProblems runs it over the settings and collects the non-empty results.
 * Values are treated as UTF-8, so positions count characters and the two-byte C1 range is
 * recognised.
 */
#include "core/config/ControlCharacters.h"

#include <wx/intl.h>
#include <wx/string.h>

#include <cstdio>

#include "core/config/AgentConfig.h"

namespace {

// Indexed by the character code itself, so the order must stay that of 0x00 to 0x1F.
const char* const kC0Names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "TAB", "LF",
                                  "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                  "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// For naming an entry in a message: its own control characters shown as '?'.
std::string Printable(const std::string& text) {
    // Bytes from 0x80 up are copied as they are, which keeps multi-byte UTF-8 characters whole.
    std::string shown;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        shown += (c < 0x20 || c == 0x7F) ? '?' : ch;
    }
    return shown;
}

}  // namespace

std::string ControlCharacterProblem(const std::string& field, const std::string& value,
                                    bool tabAndLineFeedAllowed) {
    // Example: for "é" followed by ESC the bytes are C3 A9 1B. C3 makes the position 1, the
    // continuation byte A9 leaves it there, and ESC makes it 2, although its byte index is 2
    // counted from zero.
    int position = 0;  // in characters, counted from 1, as a person reads the field
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if ((c & 0xC0) != 0x80) ++position;
        std::string name;
        char code[16];
        // Must come before the C0 test, which would otherwise report tab and line feed too. The
        // position has already been advanced, so characters skipped here still count.
        if (tabAndLineFeedAllowed && (c == '\t' || c == '\n')) {
            continue;
        } else if (c < 0x20) {
            name = kC0Names[c];
            std::snprintf(code, sizeof code, "0x%02X", c);
        } else if (c == 0x7F) {
            name = "DEL";
            std::snprintf(code, sizeof code, "0x7F");
        } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
            name = "C1";
            // U+0080 to U+009F are encoded as C2 followed by a byte equal to the code point, so C2
            // 85 is shown as U+0085. Other pairs starting with C2, such as C2 A0 (no-break space),
            // are allowed.
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned char>(value[i + 1]));
        } else {
            continue;
        }
        // Returns at the first hit, so a value with several control characters yields one message
        // at a time.
        return wxString::Format(_("%s contains the control character %s (%s) at position %d; such characters "
                                  "cannot be saved. Remove it and try again."),
                                wxString::FromUTF8(field), wxString::FromUTF8(name), code, position)
            .utf8_string();
    }
    return {};
}

std::vector<std::string> ControlCharacterProblems(const AgentSettings& s) {
    std::vector<std::string> problems;
    // Tab and line feed are refused unless a call asks otherwise; the value of an environment
    // variable is the one that does.
    auto check = [&](const std::string& field, const std::string& value, bool tabAndLineFeedAllowed = false) {
        std::string problem = ControlCharacterProblem(field, value, tabAndLineFeedAllowed);
        if (!problem.empty()) problems.push_back(problem);
    };
    check(_("Tandrel Server URL").utf8_string(), s.url);
    check(_("Agent Name").utf8_string(), s.name);
    check(_("Test results directory").utf8_string(), s.test_results_dir);
    check(_("Execution path").utf8_string(), s.execution_path);
    check(_("Temporary folder").utf8_string(), s.temp_directory);
    check("browser", s.browser);
    check("rspec_command", s.rspec_command);
    check("cucumber_command", s.cucumber_command);
    check("mocha_js_command", s.mocha_js_command);
    check("pytest_command", s.pytest_command);
    check("ca_file", s.tls.ca_file);
    check("client_cert", s.tls.client_cert);
    check("client_key", s.tls.client_key);
    check("update_host", s.update_host);
    check("status_address", s.status_address);
    // Rows are numbered from 1 in the label, and the command and its application are checked
    // separately, so one row can add two messages.
    for (size_t i = 0; i < s.pre_build_commands.size(); ++i) {
        const PreBuildCommand& row = s.pre_build_commands[i];
        const std::string label = wxString::Format(_("Command %d"), static_cast<int>(i + 1)).utf8_string();
        check(label, row.command);
        check(label + " (" + _("application").utf8_string() + ")", row.app_name);
    }
    // The label is built from the name and application, which may themselves hold the character
    // being reported. Printable keeps C0 characters and DEL in them out of the message.
    for (const EnvVarEntry& e : s.environment_variables) {
        const std::string label = wxString::Format(_("Environment variable %s of %s"), wxString::FromUTF8(Printable(e.name)),
                                                   wxString::FromUTF8(Printable(e.app_name)))
                                      .utf8_string();
        check(label + " (" + _("application").utf8_string() + ")", e.app_name);
        check(label + " (" + _("name").utf8_string() + ")", e.name);
        check(label + " (" + _("value").utf8_string() + ")", e.value, true);
    }
    return problems;
}
