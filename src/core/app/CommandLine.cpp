#include "core/app/CommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/log/Console.h"

namespace {

// wxCmdLineParser reports a parse error through the global message output; this keeps the text
// so the caller decides where it goes (and nothing depends on an application object existing).
class KeptMessages : public wxMessageOutput {
  public:
    void Output(const wxString& text) override { m_text += text; }
    const wxString& Text() const { return m_text; }

  private:
    wxString m_text;
};

class MessageOutputSwap {
  public:
    explicit MessageOutputSwap(wxMessageOutput* replacement)
        : m_previous(wxMessageOutput::Set(replacement)) {}
    ~MessageOutputSwap() { wxMessageOutput::Set(m_previous); }

  private:
    wxMessageOutput* m_previous;
};

const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help and exit", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "headless", "run without a window (as a service, over SSH, in a container)",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "config-dir", "configuration folder (wins over TANDREL_AGENT_CONFIG_DIR)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "check-updates", "check once for a newer release, print the answer and exit",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

std::string TrimLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string VersionLine() { return std::string("Tandrel Agent ") + AgentVersion + "\n"; }

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    // UTF-8 whatever the process locale (it is not set up yet); other bytes as the C library sees them.
    std::vector<wxString> texts{"tandrel-agent"};
    for (const std::string& arg : args) {
        wxString text = wxString::FromUTF8(arg);
        texts.push_back(text.empty() && !arg.empty() ? wxString(arg.c_str(), wxConvLibc) : text);
    }
    std::vector<wxWCharBuffer> buffers;
    std::vector<wxChar*> argv;
    for (const wxString& text : texts) buffers.push_back(text.wc_str());
    for (wxWCharBuffer& buffer : buffers) argv.push_back(buffer.data());
    argv.push_back(nullptr);

    wxCmdLineParser parser(kOptions);
    parser.SetCmdLine(static_cast<int>(texts.size()), argv.data());
    parser.SetLogo("Tandrel Agent " + wxString(AgentVersion) + " - build agent for the Tandrel CI server.");

    CommandLine result;
    result.usage = TrimLineEnds(parser.GetUsageString().utf8_string()) + "\n";

    KeptMessages messages;
    int rc = 0;
    {
        MessageOutputSwap swap(&messages);
        rc = parser.Parse(false);
    }
    if (rc == -1) {
        result.action = CommandLine::Action::Help;
        return result;
    }
    if (rc != 0) {
        result.action = CommandLine::Action::UsageError;
        result.error = TrimLineEnds(messages.Text().utf8_string());
        if (result.error.empty()) result.error = "invalid command line";
        return result;
    }

    wxString folder;
    if (parser.Found("config-dir", &folder)) {
        result.configDir = folder.utf8_string();
        if (result.configDir.empty()) {
            result.action = CommandLine::Action::UsageError;
            result.error = "Option 'config-dir' requires a folder.";
            return result;
        }
    }
    result.headless = parser.Found("headless");
    if (parser.Found("version"))
        result.action = CommandLine::Action::Version;
    else if (parser.Found("check-updates"))
        result.action = CommandLine::Action::CheckUpdates;
    return result;
}

CommandLine ParseCommandLine(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return ParseCommandLine(args);
}

int ApplyCommandLine(const CommandLine& commandLine) {
    switch (commandLine.action) {
        case CommandLine::Action::Help:
            PrintOut(commandLine.usage);
            return 0;
        case CommandLine::Action::Version:
            PrintOut(VersionLine());
            return 0;
        case CommandLine::Action::UsageError:
            PrintErr("tandrel-agent: " + commandLine.error + "\n" + commandLine.usage);
            return kUsageExitStatus;
        case CommandLine::Action::CheckUpdates:
        case CommandLine::Action::Run:
            break;
    }
    if (!commandLine.configDir.empty()) {
        // Unlike the environment variable, an explicit folder that is not there is a mistake to
        // report, not a reason to fall back to another agent's folder.
        if (!DirectoryExists(commandLine.configDir)) {
            PrintErr("tandrel-agent: --config-dir: no such folder: " + commandLine.configDir + "\n");
            return kUsageExitStatus;
        }
        SetConfigDirOverride(commandLine.configDir);
    }
    std::string problem;
    if (!ConfigDirAvailable(&problem)) {
        PrintErr("tandrel-agent: " + problem + "\n");
        return kUsageExitStatus;
    }
    return -1;
}
