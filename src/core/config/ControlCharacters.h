// Values that would reach agent-config.xml with a control character in them: XML 1.0 cannot
// hold most of them, a terminal acts on ESC and BEL when the file is shown, and a line break
// in a URL or a name is never what was meant.
#pragma once

#include <string>
#include <vector>

struct AgentSettings;

// "<field> contains the control character ESC (0x1B) at position 5; ..." or empty when the
// value has none. Tab, line breaks, the other C0 characters, DEL and the C1 range (U+0080 to
// U+009F) all count, except tab and line feed where `tabAndLineFeedAllowed`: an environment
// variable's value may hold several lines (a PEM key, a list), and the file keeps them as
// character references that read back the same. A carriage return does not: the reader turns
// it into a line feed.
std::string ControlCharacterProblem(const std::string& field, const std::string& value,
                                    bool tabAndLineFeedAllowed = false);

// One message per value of the settings that holds a control character, in the order the
// Settings page shows them.
std::vector<std::string> ControlCharacterProblems(const AgentSettings& settings);
