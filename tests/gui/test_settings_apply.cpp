// The Settings page in the real main window: Apply (refused with one box, or written to the file),
// what the page shows from the configuration, the browser buttons, the environment list and its
// modeless dialogs, the quick actions, the links and tool detection over fake tools.
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stdpaths.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "core/config/AtomicFile.h"
#include "core/config/Autostart.h"
#include "core/cycle/BuildCycle.h"
#include "gui/widgets/Appearance.h"
#include "gui/output/OutputView.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/settings/EnvVarDialog.h"
#include "gui/settings/EnvVarList.h"
#include "gui/log/LogPanel.h"
#include "gui/log/LogView.h"
#include "gui/settings/SettingsPanel.h"
#include "gui/output/TestOutputPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

// Compared with the caption of the box a refused Apply shows. The warning about a results folder
// that is not empty has a caption of its own, so a test can tell a refusal from a save that went
// through with a remark.
const char* const kErrorCaption = "Tandrel Agent Configuration Error";

// Commands, environment entries and framework paths for the fill checks.
std::string RichConfigXml() {
    // The fill test depends on the odd values here: a framework command of one character, rows 1,
    // 2, 5 and 6 switched on without a command, a row for the application "gone" that no
    // environment entry names, and an entry without an application. The order of the entries also
    // counts: "shop" before "blog" gives those two the indexes 1 and 2 in the command rows'
    // choices.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<config>\n"
           "  <master><url>http://127.0.0.1:9</url></master>\n"
           "  <agent start_on_launch=\"false\">\n"
           "    <name>FillAgent</name>\n"
           "    <idle_check_interval>7</idle_check_interval>\n"
           "    <build_check_interval>4</build_check_interval>\n"
           "    <browser headless=\"true\">safari</browser>\n"
           "    <test_results_dir archive=\"false\">/tmp/fill-results</test_results_dir>\n"
           "    <execution_path>/usr/bin:/bin</execution_path>\n"
           "    <temp_directory>/tmp</temp_directory>\n"
           "  </agent>\n"
           "  <frameworks>\n"
           "    <rspec_command>r</rspec_command>\n"
           "    <cucumber_command>/usr/bin/cucumber</cucumber_command>\n"
           "    <mocha_js_command></mocha_js_command>\n"
           "    <pytest_command>/usr/bin/pytest</pytest_command>\n"
           "  </frameworks>\n"
           "  <build>\n"
           "    <command app_name=\"\" enabled=\"true\"></command>\n"
           "    <command app_name=\"\" enabled=\"true\"></command>\n"
           "    <command app_name=\"shop\" enabled=\"false\" run_in_background=\"true\">echo "
           "three</command>\n"
           "    <command app_name=\"gone\" enabled=\"true\" run_before_each_test_script=\"true\">echo "
           "four</command>\n"
           "    <command app_name=\"\" enabled=\"true\"></command>\n"
           "    <command app_name=\"\" enabled=\"true\"></command>\n"
           "  </build>\n"
           "  <environment_variables>\n"
           "    <entry app_name=\"shop\" name=\"BASE_URL\" value=\"http://shop\"/>\n"
           "    <entry app_name=\"\" name=\"ORPHAN\" value=\"x\"/>\n"
           "    <entry app_name=\"blog\" name=\"TOKEN\" value=\"abc\"/>\n"
           "  </environment_variables>\n"
           "</config>\n";
}

// Writes a shell script that stands in for a tool. The body follows the interpreter line as given,
// so it has to bring its own line ends.
void MakeScript(const std::string& path, const std::string& body) {
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    // Without the execute bits neither which nor the shell would take the file for a command on
    // the path.
    chmod(path.c_str(), 0755);
}

// Fixture that works the page through its real controls, found by their resource names. The page,
// the list and the controls are fetched anew through Frame() at each call, so the helpers still
// work after a test has destroyed the window and opened another; pointers a test has kept from the
// old window do not.
class SettingsPage : public MainFrameTest {
  protected:
    SettingsPanel* Page() const { return Frame()->Settings(); }

    // Finds a control of the page by resource name and expected class. A wrong name or class is
    // reported with the name and gives null. The check is an EXPECT because googletest's fatal
    // ASSERT macros work only in functions that return void.
    template <typename T>
    T* Control(const char* name) const {
        // The search starts at the page, so a control with the same name elsewhere in the window
        // is not picked up. The dynamic_cast turns a control of another class into null as well.
        auto* control = dynamic_cast<T*>(Page()->FindWindow(wxXmlResource::GetXRCID(name)));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    std::string Text(const char* name) const { return Control<wxTextCtrl>(name)->GetValue().utf8_string(); }
    // SetValue, unlike ChangeValue, sends a text event, so the page reacts as it does to typing.
    // The checks that the server link follows the field and that an edit clears the status line
    // need that event.
    void Type(const char* name, const std::string& text) {
        Control<wxTextCtrl>(name)->SetValue(wxString::FromUTF8(text));
    }
    // Rows count from 1, as in the control names: Command(3) reads ID_TEXT_COMMAND_3, which
    // belongs to pre_build_commands[2].
    std::string Command(int row) const { return Text(("ID_TEXT_COMMAND_" + std::to_string(row)).c_str()); }
    // The file the window loads and Apply writes. Tests put a configuration here before they open
    // a window and compare its bytes after Apply.
    std::string ConfigFile() const { return ConfigDir() + "/agent-config.xml"; }

    // Page 1 of the book is Settings, with the dashboard at 0 and the test output at 2. The short
    // run of the loop lets the events of the page change be handled. A successful Apply leaves the
    // page, so a test that goes on working in view calls this again.
    void ShowSettings() {
        Frame()->PageBook()->SetSelection(1);
        testsupport::RunLoopFor(20);
    }
    // Presses the page's OK button. When the settings are accepted the book moves one page back,
    // from 1 to 0, or from 0 round to the last page; a refusal leaves the selection alone. A box
    // shown on the way has to be expected by the caller with wxTEST_DIALOG.
    void Apply() { Click(Control<wxButton>("wxID_OK")); }

    // Fields that pass validation whatever the machine's home folder holds.
    void TypeValidFields() {
        // The results folder need not exist for Apply to pass, but its parent must, and
        // ConfigDir() is there already because the configuration file lies in it.
        Type("ID_TEXT_TANDREL_SERVER_URL", "http://127.0.0.1:9");
        Type("ID_TEXT_AGENT_NAME", "GuiTestAgent");
        Type("ID_TEXT_TEST_RESULTS_DIR", ConfigDir() + "/results");
    }

    // A check box or radio button as if the user clicked it.
    void Toggle(wxCheckBox* box, bool on) {
        // SetValue on a check box sends no event, so the click's event is built and sent by hand.
        // It carries the box as its object and the new state as its integer, which is what
        // IsChecked() reads in a handler. Where a test calls SetValue directly, it relies just on
        // Apply reading the box.
        box->SetValue(on);
        wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
        event.SetEventObject(box);
        event.SetInt(on ? 1 : 0);
        box->ProcessWindowEvent(event);
    }
    // As for check boxes, setting the value alone would not run the page's handler, so the event
    // is sent as well. It goes straight to the button and so also works for one that is hidden.
    void Select(wxRadioButton* radio) {
        radio->SetValue(true);
        wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
        event.SetEventObject(radio);
        event.SetInt(1);
        radio->ProcessWindowEvent(event);
    }
    // The link's handlers run; an unhandled event would not open a browser here.
    void Follow(const char* name) {
        auto* link = Control<wxHyperlinkCtrl>(name);
        wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
        link->ProcessWindowEvent(event);
    }

    // Reads the file with a fresh AgentConfig, so the result shows what is on disk and not what
    // the window holds in memory. The settings are returned by value because the local object ends
    // with the call.
    AgentSettings Saved() const {
        AgentConfig saved;
        EXPECT_TRUE(saved.LoadFile(ConfigFile()));
        return saved.Settings();
    }

    // The main window again, over the given configuration file.
    MainFrame* ReopenWith(const std::string& xml) {
        CreateFrame(false);
        Frame()->Destroy();
        // Destroy() on a top-level window only marks it; the deletion comes later from the event
        // loop, so the loop has to run until the window is really gone.
        EXPECT_TRUE(WaitUntilFrameDeleted(5000));
        // Written only after the first window has gone, so nothing that window does while closing
        // can replace the given text before OpenFrame() loads it.
        testsupport::WriteFile(ConfigFile(), xml);
        return OpenFrame();
    }

    EnvVarList* List() const { return Page()->EnvList(); }
    // The environment dialogs still open, oldest first.
    std::vector<EnvVarDialog*> OpenDialogs() const {
        // wxTopLevelWindows lists windows in the order they were created and keeps a closed dialog
        // until it is deleted. Dialogs in wxPendingDelete are therefore left out, and a dialog
        // stops counting as open once its Destroy() has been called, though its memory goes later.
        std::vector<EnvVarDialog*> dialogs;
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<EnvVarDialog*>(window))
                if (!wxPendingDelete.Member(dialog)) dialogs.push_back(dialog);
        return dialogs;
    }
    // The dialog opened last among those still open, or null. After an accepted OK or a Cancel it
    // moves on to an older dialog, so a test that wants to follow one dialog to its end keeps its
    // own pointer or weak reference.
    EnvVarDialog* LastDialog() const {
        auto dialogs = OpenDialogs();
        return dialogs.empty() ? nullptr : dialogs.back();
    }
    void FillDialog(EnvVarDialog* dialog, const std::string& app, const std::string& name,
                    const std::string& value) {
        dialog->AppField()->SetValue(wxString::FromUTF8(app));
        dialog->NameField()->SetValue(wxString::FromUTF8(name));
        dialog->ValueField()->SetValue(wxString::FromUTF8(value));
    }
    // Works in a straight line because the dialogs are modeless: the click on the New button
    // returns with the dialog open, and it is then the last one. Whether OK took the entry is not
    // checked here. The ASSERT ends just this helper, and the calling test goes on.
    void AddThroughDialog(const std::string& app, const std::string& name, const std::string& value) {
        Click(Control<wxButton>("ID_NEW_ENV"));
        EnvVarDialog* dialog = LastDialog();
        ASSERT_NE(dialog, nullptr);
        FillDialog(dialog, app, name, value);
        Click(dialog->FindWindow(wxID_OK));
    }
    // Selects the row and then sends the activation event that a double click or Enter would
    // cause, since a change of selection alone does not open the editor. The row stays selected,
    // so a press of the Delete button right afterwards removes the row being edited.
    void Activate(long row) {
        List()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, List()->GetId());
        event.SetEventObject(List());
        event.m_itemIndex = row;
        List()->ProcessWindowEvent(event);
    }
    // The texts as the list holds them, with the blank it puts in front of each cell: "shop" comes
    // back as " shop". Blanks that belong to the value stay behind that one, so a value with three
    // leading blanks shows four.
    std::vector<std::string> Cells(long row) const {
        return {List()->GetItemText(row, 0).utf8_string(), List()->GetItemText(row, 1).utf8_string(),
                List()->GetItemText(row, 2).utf8_string()};
    }
};

// The cases run one after another on the same window. That works because a refusal changes
// nothing: after each case the file, the settings in memory and the selected page must still be
// those the window started with.
TEST_F(SettingsPage, ApplyWithErrorsShowsOneBoxAndWritesNothing) {
    CreateFrame(false);
    ShowSettings();
    const std::string missing = ConfigDir() + "/missing";
    // The message names the parent and not the folder typed. For "<dir>/missing/res/" the slash at
    // the end goes first, which leaves "<dir>/missing/res" in the field and "<dir>/missing" as the
    // parent that is not there.
    const std::string parentMessage =
        "Test results' parent directory in setting '" + missing + "' does not exist!";
    struct Case {
        const char* name;
        std::string url, agent, results;
        std::string message;
        std::string resultsShown;  // the field after Apply
        // Valid defaults, so that a case about other fields can leave these two out and still get
        // no message about them.
        std::string timeout = "3600", grace = "10";
    };
    // Messages come one to a line in the order URL, agent name, results folder, and a single box
    // holds them together. In the last case "1h" is refused because of its letter, and 601 because
    // it lies just above the limit of 600.
    const std::vector<Case> cases = {
        {"three empty fields", "", "", "",
         "Tandrel Server URL cannot be empty.\nAgent Name cannot be empty.\nTest results directory cannot be "
         "empty.\n",
         ""},
        {"empty agent name and a missing parent, corrected field kept", "http://ci", "", missing + "/res/",
         "Agent Name cannot be empty.\n" + parentMessage + "\n", missing + "/res"},
        {"missing parent alone", "http://ci", "agent", missing + "/res", parentMessage + "\n",
         missing + "/res"},
        {"time limit and kill grace that are no usable seconds", "http://ci", "agent", ConfigDir() + "/res",
         "Test time limit must be a whole number of seconds (0 for no limit).\n"
         "Kill grace must be a whole number of seconds from 0 to 600.\n",
         ConfigDir() + "/res", "1h", "601"},
    };
    const std::string fileBefore = testsupport::ReadFile(ConfigFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Type("ID_TEXT_TANDREL_SERVER_URL", c.url);
        Type("ID_TEXT_AGENT_NAME", c.agent);
        Type("ID_TEXT_TEST_RESULTS_DIR", c.results);
        Type("ID_TEXT_TEST_TIMEOUT", c.timeout);
        Type("ID_TEXT_KILL_GRACE", c.grace);
        SeenBox seen;
        // wxTEST_DIALOG answers the box that Apply shows, which would otherwise wait for a user,
        // and copies its text, caption and style into seen. The count is checked as well, because
        // several errors must not lead to several boxes.
        wxTEST_DIALOG(Apply(), ExpectMessageBox(wxID_OK, &seen));
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.caption.utf8_string(), kErrorCaption);
        EXPECT_EQ(seen.message.utf8_string(), c.message);
        EXPECT_TRUE(seen.style & wxICON_EXCLAMATION);
        EXPECT_TRUE(seen.style & wxOK);
        EXPECT_EQ(Text("ID_TEXT_TEST_RESULTS_DIR"), c.resultsShown);
        EXPECT_EQ(testsupport::ReadFile(ConfigFile()), fileBefore);
        // The settings in memory must stay as they were too; otherwise the running agent would
        // work with values that the file does not hold.
        EXPECT_EQ(Frame()->Config().name, "GuiTestAgent");
        EXPECT_EQ(Frame()->Config().url, "http://127.0.0.1:9");
        EXPECT_NE(StatusText(Frame()), "Setting saved.");
        EXPECT_EQ(Frame()->PageBook()->GetSelection(), 1);
    }
}

// The texts carry stray blanks, tabs and line ends on purpose. What Apply makes of them is then
// checked in the fields, on the dashboard, in the build cycle's settings and in the file.
TEST_F(SettingsPage, GoodApplyWritesTheFileAndShowsTheDashboard) {
    CreateFrame(false);
    ShowSettings();
    testsupport::TempDir home;
    // "~/results/" is resolved against HOME at Apply, so a temporary home makes the expected
    // folder known: home / "results", without the slash at the end. The variable's guard is
    // declared after the folder and so is destroyed before it.
    testsupport::ScopedEnv homeEnv("HOME", home.path().c_str());

    Type("ID_TEXT_TANDREL_SERVER_URL", "https://ci.example.com  ");
    // Blanks are taken out of a name wherever they stand, not just at its ends: the inner blank,
    // the tab and the last blank all go, which gives "myagent1". The note in the status line
    // quotes the name with just the blank at the end removed.
    Type("ID_TEXT_AGENT_NAME", "my agent\t1 ");
    Type("ID_TEXT_TEST_RESULTS_DIR", "~/results/");
    Control<wxCheckBox>("ID_CHECKBOX_AUTO_START")->SetValue(true);
    EXPECT_EQ(Control<wxCheckBox>("ID_CHECKBOX_IMMEDIATE_NEXT_TEST")->GetLabel().utf8_string(),
              "Ask for the next test as soon as a result is handled");
    EXPECT_FALSE(Control<wxCheckBox>("ID_CHECKBOX_IMMEDIATE_NEXT_TEST")->GetValue());
    Control<wxCheckBox>("ID_CHECKBOX_IMMEDIATE_NEXT_TEST")->SetValue(true);
    Control<wxSpinCtrl>("ID_SPIN_BUILD_CHECK_INTERVAL")->SetValue(3);
    Control<wxSpinCtrl>("ID_SPIN_IDLE_CHECK_INTERVAL")->SetValue(30);
    Control<wxCheckBox>("ID_CHECKBOX_ARCHIVE_RESULTS")->SetValue(false);
    Type("ID_TEXT_EXECUTION_PATH", "/opt/tools/bin:/usr/bin:/bin\n");
    Type("ID_TEXT_RSPEC_COMMAND", "/usr/local/bin/rspec ");
    Type("ID_TEXT_PYTEST_COMMAND", "/usr/bin/pytest");
    Type("ID_TEXT_NPX_COMMAND", "/usr/bin/npx");
    Control<wxCheckBox>("ID_CHECKBOX_BROWSER_HEADLESS")->SetValue(true);
    Type("ID_TEXT_TEMP_ENV_VAR", "/var/tmp");
    Type("ID_TEXT_TEST_TIMEOUT", " 120");
    Type("ID_TEXT_KILL_GRACE", "0");
    Type("ID_TEXT_COMMAND_1", "git pull ");
    // Sent as a click because the row's handler has to run: it is what enables the command field
    // beside the box. Row 6 below is filled without that step and must therefore be saved with its
    // command but switched off.
    Toggle(Control<wxCheckBox>("ID_CHECKBOX_ENABLED_2"), true);
    Type("ID_TEXT_COMMAND_2", "make seed");
    Control<wxCheckBox>("ID_CHECKBOX_RUN_IN_BACKGROUND_2")->SetValue(true);
    Type("ID_TEXT_COMMAND_6", "echo six");
    Control<wxCheckBox>("ID_CHECKBOX_RUN_BEFORE_TEST_6")->SetValue(true);

    Apply();

    // The field itself is rewritten with the resolved folder, so what the user sees after Apply is
    // the path that was stored.
    EXPECT_EQ(Text("ID_TEXT_TEST_RESULTS_DIR"), home / "results");
    // The fields show what was saved; the changed name comes with a note.
    EXPECT_EQ(Text("ID_TEXT_TANDREL_SERVER_URL"), "https://ci.example.com");
    EXPECT_EQ(Text("ID_TEXT_AGENT_NAME"), "myagent1");
    EXPECT_EQ(StatusText(Frame()), "Setting saved. The agent name \"my agent\t1\" is saved as \"myagent1\": an agent "
                                   "name cannot contain blanks.");
    EXPECT_EQ(Frame()->PageBook()->GetSelection(), 0);
    EXPECT_EQ(Frame()->Dashboard()->AgentNameLabel()->GetLabel().utf8_string(), "myagent1");
    EXPECT_EQ(Frame()->Dashboard()->ServerLabel()->GetLabel().utf8_string(), "https://ci.example.com");
    // The build cycle holds settings that must follow Apply at once, without a restart of the
    // program.
    EXPECT_EQ(Frame()->Cycle().Settings().name, "myagent1");

    AgentSettings saved = Saved();
    EXPECT_EQ(saved.url, "https://ci.example.com");
    EXPECT_EQ(saved.name, "myagent1");
    EXPECT_TRUE(saved.start_on_launch);
    EXPECT_TRUE(saved.immediate_next_test);
    EXPECT_TRUE(Frame()->Cycle().Settings().immediate_next_test);
    EXPECT_EQ(saved.build_check_interval, 3);
    EXPECT_EQ(saved.idle_check_interval, 30);
    EXPECT_EQ(saved.test_results_dir, home / "results");
    EXPECT_FALSE(saved.archive);
    EXPECT_EQ(saved.execution_path, "/opt/tools/bin:/usr/bin:/bin");
    EXPECT_EQ(saved.rspec_command, "/usr/local/bin/rspec");
    EXPECT_EQ(saved.pytest_command, "/usr/bin/pytest");
    EXPECT_TRUE(saved.headless);
    EXPECT_EQ(saved.temp_directory, "/var/tmp");
    EXPECT_EQ(saved.test_timeout, 120);
    EXPECT_EQ(saved.kill_grace, 0);
    EXPECT_EQ(Frame()->Cycle().Settings().test_timeout, 120) << "the running agent uses it from the next test";
    EXPECT_EQ(Frame()->Config().npx_command, "/usr/bin/npx");

    struct Want {
        const char* command;
        bool enabled, background, beforeEach;
    };
    // Row 1 keeps its enabled flag though it was empty; rows 2 to 6 were empty, so shown off.
    const Want want[] = {{"git pull", true, false, false}, {"make seed", true, true, false},
                         {"", false, false, false},        {"", false, false, false},
                         {"", false, false, false},        {"echo six", false, false, true}};
    // Loading skips the flags of rows without a command, so those are compared in memory only.
    const AgentSettings* inMemory = &Frame()->Config().Settings();
    // The same table is checked against memory and file, and the address tells the two passes
    // apart. Positions count from 0, so row 6 of the page is index and position 5.
    for (const AgentSettings* settings : std::initializer_list<const AgentSettings*>{inMemory, &saved}) {
        SCOPED_TRACE(settings == &saved ? "file" : "memory");
        ASSERT_EQ(settings->pre_build_commands.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            const PreBuildCommand& row = settings->pre_build_commands[i];
            if (settings == &saved && row.command.empty()) continue;
            SCOPED_TRACE("row " + std::to_string(i + 1));
            EXPECT_EQ(row.command, want[i].command);
            EXPECT_EQ(row.app_name, "");
            EXPECT_EQ(row.enabled, want[i].enabled);
            EXPECT_EQ(row.run_in_background, want[i].background);
            EXPECT_EQ(row.run_before_each_test_script, want[i].beforeEach);
            EXPECT_EQ(row.position, static_cast<int>(i));
        }
    }

    // From the first page, Apply wraps round to the last.
    Apply();
    EXPECT_EQ(Frame()->PageBook()->GetSelection(), static_cast<int>(Frame()->PageBook()->GetPageCount()) - 1);
}

// The window is opened anew over the rich configuration because the page takes its values from the
// file when it is built. The test then follows values that have no place on the page, such as the
// unknown application and the entry without one, through an Apply that edits nothing else.
TEST_F(SettingsPage, FillShowsTheConfigurationAndApplyKeepsIt) {
    MainFrame* frame = ReopenWith(RichConfigXml());
    ShowSettings();

    EXPECT_EQ(Text("ID_TEXT_AGENT_NAME"), "FillAgent");
    EXPECT_EQ(Control<wxSpinCtrl>("ID_SPIN_IDLE_CHECK_INTERVAL")->GetValue(), 7);
    EXPECT_EQ(Control<wxSpinCtrl>("ID_SPIN_BUILD_CHECK_INTERVAL")->GetValue(), 4);
    EXPECT_TRUE(Control<wxRadioButton>("ID_RADIO_BROWSER_SAFARI")->GetValue());
    EXPECT_FALSE(Control<wxRadioButton>("ID_RADIO_BROWSER_IE")->IsShown());
    EXPECT_FALSE(Control<wxHyperlinkCtrl>("ID_HYPERLINK_CLOSE_IE")->IsShown());
    EXPECT_TRUE(Control<wxCheckBox>("ID_CHECKBOX_BROWSER_HEADLESS")->GetValue());
    EXPECT_EQ(Text("ID_TEXT_RSPEC_COMMAND"), "");  // one character: the layout's empty field stays
    EXPECT_EQ(Text("ID_TEXT_CUCUMBER_COMMAND"), "/usr/bin/cucumber");
    EXPECT_EQ(Text("ID_TEXT_PYTEST_COMMAND"), "/usr/bin/pytest");

    struct Row {
        bool box, fieldEnabled;
        int choice;
        const char* command;
    };
    const Row rows[] = {
        {true, true, 0, ""},                     // row 1 keeps its flag even when empty
        {false, false, 0, ""},                   // an empty row 2 is shown off and stored off
        {false, false, 1, "echo three"},         // "shop"
        {true, true, wxNOT_FOUND, "echo four"},  // "gone" is no application of the list
        {false, false, 0, ""},
        {false, false, 0, ""},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const std::string n = std::to_string(i + 1);
        auto* choice = Control<wxChoice>(("ID_CHOICE_APP_NAME_" + n).c_str());
        // One choice for all applications plus the two named in the environment entries, in the
        // order of the file. The entry with an empty application adds none, and neither does
        // "gone", which appears only in a command.
        ASSERT_EQ(choice->GetCount(), 3u);
        EXPECT_EQ(choice->GetString(0), " - All Apps - ");
        EXPECT_EQ(choice->GetString(1), "shop");
        EXPECT_EQ(choice->GetString(2), "blog");
        EXPECT_EQ(choice->GetSelection(), rows[i].choice);
        EXPECT_EQ(Control<wxCheckBox>(("ID_CHECKBOX_ENABLED_" + n).c_str())->GetValue(), rows[i].box);
        EXPECT_EQ(Control<wxTextCtrl>(("ID_TEXT_COMMAND_" + n).c_str())->IsEnabled(), rows[i].fieldEnabled);
        EXPECT_EQ(Command(i + 1), rows[i].command);
        // Box and configuration have to agree after the fill. Row 2 says enabled="true" in the
        // file but has no command, so it must be off in both places; row 1 is just as empty and
        // stays on in both.
        EXPECT_EQ(frame->Config().pre_build_commands[i].enabled, rows[i].box);
    }
    EXPECT_TRUE(Control<wxCheckBox>("ID_CHECKBOX_RUN_IN_BACKGROUND_3")->GetValue());
    EXPECT_TRUE(Control<wxCheckBox>("ID_CHECKBOX_RUN_BEFORE_TEST_4")->GetValue());

    // The entry without an application is not listed, so Apply drops it.
    ASSERT_EQ(List()->GetItemCount(), 2);
    EXPECT_EQ(Cells(0), (std::vector<std::string>{" shop", " BASE_URL", " http://shop"}));
    EXPECT_EQ(Cells(1), (std::vector<std::string>{" blog", " TOKEN", " abc"}));

    // The enabled box switches its command field.
    Toggle(Control<wxCheckBox>("ID_CHECKBOX_ENABLED_3"), true);
    EXPECT_TRUE(Control<wxTextCtrl>("ID_TEXT_COMMAND_3")->IsEnabled());
    Toggle(Control<wxCheckBox>("ID_CHECKBOX_ENABLED_3"), false);
    EXPECT_FALSE(Control<wxTextCtrl>("ID_TEXT_COMMAND_3")->IsEnabled());

    // The third row's box was switched on and off again above, so Apply starts from the same state
    // the fill produced.
    Apply();
    AgentSettings saved = Saved();
    EXPECT_EQ(saved.pre_build_commands[2].app_name, "shop");
    // Row 4 named "gone", which the choice could not show, so nothing was selected there. Apply
    // stores that as an empty application, the same value a row set to all applications gets.
    EXPECT_EQ(saved.pre_build_commands[3].app_name, "");
    EXPECT_FALSE(frame->Config().pre_build_commands[1].enabled);
    EXPECT_EQ(saved.browser, "safari");
    ASSERT_EQ(saved.environment_variables.size(), 2u);
    EXPECT_EQ(saved.environment_variables[0].name, "BASE_URL");
    EXPECT_EQ(saved.environment_variables[1].name, "TOKEN");
}

// A click on a browser button changes the configuration in memory and the cycle's settings
// straight away, while the file keeps its old browser until Apply.
TEST_F(SettingsPage, BrowserButtonsReachTheRunningAgentAtOnceAndTheFileAtApply) {
    CreateFrame(false);
    ShowSettings();
    struct Case {
        const char* radio;
        const char* browser;
    };
    // Edge comes last so that the value saved after the loop differs from the "chrome" the file
    // starts with; with Chrome at the end, an Apply that wrote nothing would go unnoticed.
    const Case cases[] = {{"ID_RADIO_BROWSER_FIREFOX", "firefox"},
                          {"ID_RADIO_BROWSER_SAFARI", "safari"},
                          {"ID_RADIO_BROWSER_IE", "ie"},
                          {"ID_RADIO_BROWSER_CHROME", "chrome"},
                          {"ID_RADIO_BROWSER_EDGE", "edge"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        // The IE button is hidden on this platform, as the fill test checks, but its handler still
        // runs here because the event goes straight to the control.
        Select(Control<wxRadioButton>(c.radio));
        EXPECT_EQ(Frame()->Config().browser, c.browser);
        EXPECT_EQ(Frame()->Cycle().Settings().browser, c.browser);
        EXPECT_EQ(Saved().browser, "chrome");
    }
    TypeValidFields();
    Apply();
    EXPECT_EQ(Saved().browser, "edge");
}

// Follows entries from the dialog through the list and Apply to the file and to the application
// choice on the Test Output page, with an edit, a deletion and an incomplete entry on the way.
TEST_F(SettingsPage, EnvironmentRowsReachTheFileAndTheTestOutputChoice) {
    CreateFrame(false);
    ShowSettings();
    TypeValidFields();

    AddThroughDialog("shop", "BASE_URL", "   http://shop");
    AddThroughDialog("blog", "TOKEN", "abc");
    AddThroughDialog("   ", "SPACES_ONLY", "1");  // passes the dialog, dropped at Apply
    AddThroughDialog("shop", "DELETE_ME", "x");
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return OpenDialogs().empty(); }, 5000));
    ASSERT_EQ(List()->GetItemCount(), 4);
    EXPECT_EQ(Cells(0), (std::vector<std::string>{" shop", " BASE_URL", "    http://shop"}));

    // An OK without a variable name changes nothing and leaves the dialog open; Cancel closes it.
    Click(Control<wxButton>("ID_NEW_ENV"));
    // A weak reference becomes null when the window is deleted. It can show both that a refused OK
    // left the dialog alive and that Cancel really got rid of it, where a plain pointer would be
    // left dangling.
    wxWeakRef<EnvVarDialog> incomplete = LastDialog();
    ASSERT_TRUE(incomplete);
    EXPECT_EQ(incomplete->GetTitle(), "Add Environment Variable");
    FillDialog(incomplete, "shop", "", "v");
    Click(incomplete->FindWindow(wxID_OK));
    // A dialog that closes goes at the next idle time: once the pending events and idle
    // handlers have run, it would be gone.
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    testsupport::RunLoopUntil([] { return !wxTheApp->HasPendingEvents(); }, 2000);
    ASSERT_TRUE(incomplete);
    EXPECT_EQ(List()->GetItemCount(), 4);
    Click(incomplete->FindWindow(wxID_CANCEL));
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return !incomplete; }, 2000));
    EXPECT_EQ(List()->GetItemCount(), 4);

    // Editing keeps the row where it is; the dialog shows the cells without their leading blanks.
    Activate(0);
    EnvVarDialog* edit = LastDialog();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->GetTitle(), "Edit Environment Variable");
    EXPECT_EQ(edit->AppField()->GetValue(), "shop");
    EXPECT_EQ(edit->NameField()->GetValue(), "BASE_URL");
    // The cell held four blanks, one from the list and three typed with the value, and the dialog
    // shows none of them. Saving an entry from here therefore also drops blanks the user had put
    // in front.
    EXPECT_EQ(edit->ValueField()->GetValue(), "http://shop");
    FillDialog(edit, "shop", "BASE_URL", "http://shop.test");
    Click(edit->FindWindow(wxID_OK));
    EXPECT_EQ(Cells(0), (std::vector<std::string>{" shop", " BASE_URL", " http://shop.test"}));

    // Row 3 is DELETE_ME, the entry added last. The entry with the blank application is row 2 and
    // stays in the list until Apply.
    List()->SetItemState(3, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    Click(Control<wxButton>("ID_DELETE_ENV"));
    ASSERT_EQ(List()->GetItemCount(), 3);

    Apply();
    AgentSettings saved = Saved();
    // Two of the three remaining rows reach the file: the one whose application is nothing but
    // blanks is dropped, and the positions run on without a gap, so TOKEN has position 1.
    ASSERT_EQ(saved.environment_variables.size(), 2u);
    EXPECT_EQ(saved.environment_variables[0].app_name, "shop");
    EXPECT_EQ(saved.environment_variables[0].name, "BASE_URL");
    EXPECT_EQ(saved.environment_variables[0].value, "http://shop.test");
    EXPECT_EQ(saved.environment_variables[1].app_name, "blog");
    EXPECT_EQ(saved.environment_variables[1].value, "abc");
    EXPECT_EQ(Frame()->Config().environment_variables[1].position, 1);

    wxChoice* apps = Frame()->TestOutput()->AppChoice();
    ASSERT_NE(apps, nullptr);
    // Here "blog" comes before "shop" although "shop" was entered first, and each application
    // appears once. The command rows' choices keep the order of the entries instead, as the fill
    // test shows.
    ASSERT_EQ(apps->GetCount(), 2u);
    EXPECT_EQ(apps->GetString(0), "blog");
    EXPECT_EQ(apps->GetString(1), "shop");
    // The command rows' choices are filled only when the page is built.
    EXPECT_EQ(Control<wxChoice>("ID_CHOICE_APP_NAME_1")->GetCount(), 1u);
}

TEST_F(SettingsPage, EnvironmentListLayoutAndColours) {
    CreateFrame(false);
    // 720 * 0.9 gives 648. The columns are then cut down to whole pixels: 129 (from 129.6), 194
    // (from 194.4) and 291 (from 291.6). The casts have to stay as they are, since rounding would
    // give 130 and 292.
    const int width = static_cast<int>(720 * 0.9);
    struct Column {
        const char* header;
        int width;
    };
    const Column columns[] = {{"Application", static_cast<int>(width * 0.2)},
                              {"Variable Name", static_cast<int>(width * 0.3)},
                              {"Value", static_cast<int>(width * 0.45)}};
    ASSERT_EQ(List()->GetColumnCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(columns[i].header);
        wxListItem item;
        // GetColumn fills in the parts that the mask asks for, so without this line the header
        // text could come back empty.
        item.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(List()->GetColumn(i, item));
        EXPECT_EQ(item.GetText(), columns[i].header);
        EXPECT_EQ(List()->GetColumnWidth(i), columns[i].width);
    }

    // AddEnvRow itself turns away an entry without an application or without a name. Entries that
    // come in this way do not pass through the dialog's checks.
    Page()->AddEnvRow("", "NO_APP", "1");
    Page()->AddEnvRow("app", "", "1");
    EXPECT_EQ(List()->GetItemCount(), 0);
    for (const char* name : {"A", "B", "C"}) Page()->AddEnvRow("app", name, "v");
    List()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    Click(Control<wxButton>("ID_DELETE_ENV"));
    ASSERT_EQ(List()->GetItemCount(), 2);
    EXPECT_EQ(Cells(0)[1], " B");
    // The stripes belong to the place in the list and not to the entry. B was row 1 and becomes
    // row 0 when A is deleted, so it has to change from the grey 241 to white; in a dark
    // appearance both rows have the same colour.
    for (long row = 0; row < 2; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        wxColour want = IsDarkAppearance() ? wxColour(31, 31, 31)
                                           : (row == 0 ? wxColour(255, 255, 255) : wxColour(241, 241, 241));
        EXPECT_EQ(Describe(List()->GetItemBackgroundColour(row)), Describe(want));
    }
    // Delete with nothing selected does nothing.
    for (long row = 0; row < List()->GetItemCount(); ++row)
        List()->SetItemState(row, 0, wxLIST_STATE_SELECTED);
    Click(Control<wxButton>("ID_DELETE_ENV"));
    EXPECT_EQ(List()->GetItemCount(), 2);
}

// An edit can outlive its row. OK then has no entry to write to: the dialog must close, and the
// entry must not come back as a new row.
TEST_F(SettingsPage, EditDialogWhoseRowIsGoneClosesWithoutWriting) {
    CreateFrame(false);
    ShowSettings();
    Page()->AddEnvRow("app", "ONLY", "1");
    Activate(0);
    wxWeakRef<EnvVarDialog> edit = LastDialog();
    ASSERT_TRUE(edit);
    // Activate() left the edited row selected, so the Delete button removes exactly the row the
    // open dialog stands for.
    Click(Control<wxButton>("ID_DELETE_ENV"));
    ASSERT_EQ(List()->GetItemCount(), 0);
    FillDialog(edit, "app", "ONLY", "2");
    Click(edit->FindWindow(wxID_OK));
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return !edit; }, 2000));
    EXPECT_EQ(List()->GetItemCount(), 0);
}

// What the user does with the editor, step by step, and what the file holds after Apply. The
// edit dialog keeps the window from input while open, so the steps that act on the list behind it
// stand for what a window manager or an accessibility tool could still do.
TEST_F(SettingsPage, EnvironmentEditsReachTheFileAsTheUserMeantThem) {
    using Steps = std::function<void()>;
    // The steps run against a list that holds VAR_A, VAR_B and VAR_C of "shop" in rows 0, 1 and 2.
    // A case with a refusal leaves its dialog open on purpose; the loop below checks the text and
    // cancels it.
    struct Case {
        const char* name;
        Steps steps;
        std::vector<std::string> file;   // app:name=value, in file order
        const char* refusal = nullptr;   // text the last dialog shows, left open
    };
    auto select = [&](long row) {
        List()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    };
    auto setValue = [](EnvVarDialog* dialog, const char* value) { dialog->ValueField()->SetValue(value); };
    const std::vector<Case> cases = {
        {"edit VAR_B while VAR_A is deleted",
         [&]() {
             // With VAR_A deleted, VAR_B moves from row 1 to row 0 while its dialog is open. An
             // edit tied to the row number would write "b2" into row 1, which is now VAR_C, so the
             // dialog has to find its entry by something other than its old place.
             Activate(1);
             EnvVarDialog* edit = LastDialog();
             select(0);
             Click(Control<wxButton>("ID_DELETE_ENV"));
             setValue(edit, "b2");
             Click(edit->FindWindow(wxID_OK));
         },
         {"shop:VAR_B=b2", "shop:VAR_C=c"}},
        {"edit VAR_C while a row is added and VAR_B deleted",
         [&]() {
             // Here rows come and go on both sides of the edited one: VAR_D arrives at row 3, then
             // VAR_B leaves row 1. VAR_C ends in row 1 and VAR_D in row 2, where VAR_C was when
             // the dialog opened, so a remembered row number would overwrite the new entry.
             Activate(2);
             EnvVarDialog* edit = LastDialog();
             Page()->AddEnvRow("blog", "VAR_D", "d");
             select(1);
             Click(Control<wxButton>("ID_DELETE_ENV"));
             setValue(edit, "c2");
             Click(edit->FindWindow(wxID_OK));
         },
         {"shop:VAR_A=a", "shop:VAR_C=c2", "blog:VAR_D=d"}},
        {"a second VAR_A for shop is refused",
         [&]() {
             Click(Control<wxButton>("ID_NEW_ENV"));
             // The blanks around "shop" must not hide the duplicate. They are removed before the
             // comparison, and the message shows the name without them.
             FillDialog(LastDialog(), " shop ", "VAR_A", "again");
             Click(LastDialog()->FindWindow(wxID_OK));
         },
         {"shop:VAR_A=a", "shop:VAR_B=b", "shop:VAR_C=c"},
         "Application \"shop\" already has a variable named VAR_A"},
        {"renaming VAR_B to VAR_C is refused",
         [&]() {
             Activate(1);
             LastDialog()->NameField()->SetValue("VAR_C");
             Click(LastDialog()->FindWindow(wxID_OK));
         },
         {"shop:VAR_A=a", "shop:VAR_B=b", "shop:VAR_C=c"},
         "already has a variable named VAR_C"},
        {"the same name for another application is taken",
         [&]() { AddThroughDialog("blog", "VAR_A", "x"); },
         {"shop:VAR_A=a", "shop:VAR_B=b", "shop:VAR_C=c", "blog:VAR_A=x"}},
        {"saving an entry unchanged is no duplicate of itself",
         [&]() {
             // The check for duplicates has to leave out the entry being edited, or an OK without
             // a change would be refused because of the entry's own name.
             Activate(2);
             Click(LastDialog()->FindWindow(wxID_OK));
         },
         {"shop:VAR_A=a", "shop:VAR_B=b", "shop:VAR_C=c"}},
        {"Esc drops the edit",
         [&]() {
             Activate(0);
             EnvVarDialog* edit = LastDialog();
             setValue(edit, "changed");
             // A char hook event starts at the control with the focus and travels up to the
             // dialog, which treats Esc as Cancel. Sending it to the value field follows the path
             // of a real key press.
             wxKeyEvent esc(wxEVT_CHAR_HOOK);
             esc.m_keyCode = WXK_ESCAPE;
             esc.SetEventObject(edit->ValueField());
             edit->ValueField()->GetEventHandler()->ProcessEvent(esc);
         },
         {"shop:VAR_A=a", "shop:VAR_B=b", "shop:VAR_C=c"}},
    };

    CreateFrame(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first pass uses the window made above. Later passes find none, because each pass
        // ends by destroying its window, and they start over from a freshly written file so that
        // no entry is carried from one case to the next.
        if (!Frame()) {
            testsupport::WriteFile(ConfigFile(), ConfigXml(false));
            OpenFrame();
        }
        ShowSettings();
        TypeValidFields();
        for (const char* name : {"VAR_A", "VAR_B", "VAR_C"}) {
            // The value is the last letter of the name in lower case: VAR_B gets "b".
            std::string value(1, static_cast<char>(std::tolower(name[4])));
            AddThroughDialog("shop", name, value);
        }
        // The three entries are saved before the steps begin, so a case that should change nothing
        // is compared with a file that already holds them.
        Apply();
        ASSERT_TRUE(OpenDialogs().empty());
        ASSERT_TRUE(Frame()->IsEnabled());

        c.steps();
        // Gives the loop time to handle what the steps set off before the open dialogs are looked
        // at.
        testsupport::RunLoopFor(20);
        if (c.refusal) {
            EnvVarDialog* open = LastDialog();
            ASSERT_NE(open, nullptr) << "a refused OK must leave the dialog open";
            wxString shown = open->ErrorText();
            shown.Replace("\n", " ");  // wrapped to the dialog's width
            EXPECT_NE(shown.Find(wxString::FromUTF8(c.refusal)), wxNOT_FOUND) << shown;
            EXPECT_FALSE(Frame()->IsEnabled()) << "the window takes input behind the dialog";
            Click(open->FindWindow(wxID_CANCEL));
        }
        // Checked for every case, including those without a refusal: no dialog may be left over,
        // and the window behind must take input again, or the user could not go on working.
        EXPECT_TRUE(testsupport::RunLoopUntil([&] { return OpenDialogs().empty(); }, 2000));
        EXPECT_TRUE(Frame()->IsEnabled()) << "the window stays blocked after the dialog went";

        // The steps changed just the list, so the comparison needs this second Apply. The order of
        // the entries is compared too, which shows that an edit leaves its row in place.
        Apply();
        std::vector<std::string> file;
        for (const EnvVarEntry& entry : Saved().environment_variables)
            file.push_back(entry.app_name + ":" + entry.name + "=" + entry.value);
        EXPECT_EQ(file, c.file);

        Frame()->Destroy();
        ASSERT_TRUE(WaitUntilFrameDeleted(5000));
    }
}

// The window may be closed while dialogs are still open. Each of them must be deleted with it,
// including one whose own deletion is already under way.
TEST_F(SettingsPage, DialogsLeftOpenGoWithTheWindow) {
    CreateFrame(false);
    ShowSettings();
    Page()->AddEnvRow("app", "A", "1");
    Click(Control<wxButton>("ID_NEW_ENV"));
    Click(Control<wxButton>("ID_NEW_ENV"));
    Activate(0);
    // Weak references survive the dialogs they point to, so they can be asked after the window has
    // gone. The list is oldest first: two dialogs for new entries, then the edit dialog.
    std::vector<wxWeakRef<EnvVarDialog>> open;
    for (EnvVarDialog* dialog : OpenDialogs()) open.emplace_back(dialog);
    ASSERT_EQ(open.size(), 3u);
    // One is already on its way out when the window goes.
    Click(open[0]->FindWindow(wxID_CANCEL));

    Frame()->Destroy();
    EXPECT_TRUE(WaitUntilFrameDeleted(5000));
    testsupport::RunLoopFor(30);
    for (size_t i = 0; i < open.size(); ++i) {
        SCOPED_TRACE("dialog " + std::to_string(i));
        EXPECT_FALSE(open[i]);
    }
}

TEST_F(SettingsPage, QuickActionsFillTheFirstEmptyRowsOneToFive) {
    CreateFrame(false);
    ShowSettings();
    struct Case {
        const char* name;
        const char* link;
        std::vector<std::string> before;  // rows 1 to 6
        std::vector<std::string> after;
    };
    // A link may bring several commands, and each one looks for the first empty row among 1 to 5.
    // Closing Chrome with rows 1 and 3 free puts chromedriver's command into row 1 and Chrome's
    // into row 3. With one row free the second command is left out, and row 6 stays empty in any
    // case.
    const std::vector<Case> cases = {
        {"close Chrome with rows 1 and 3 empty",
         "ID_HYPERLINK_CLOSE_CHROME",
         {"", "b", "", "d", "e", "f"},
         {"pkill -f chromedriver", "b", "pkill -f Chrome", "d", "e", "f"}},
        {"only row 6 empty: nothing placed",
         "ID_HYPERLINK_CLOSE_CHROME",
         {"a", "b", "c", "d", "e", ""},
         {"a", "b", "c", "d", "e", ""}},
        {"a single blank is not empty",
         "ID_HYPERLINK_GIT_PULL",
         {" ", "", "", "", "", ""},
         {" ", "git pull", "", "", "", ""}},
        {"close Firefox into row 5",
         "ID_HYPERLINK_CLOSE_FIREFOX",
         {"a", "b", "c", "d", "", ""},
         {"a", "b", "c", "d", "pkill -f firefox", ""}},
        {"close Chrome with one free row: the second command finds none",
         "ID_HYPERLINK_CLOSE_CHROME",
         {"a", "", "c", "d", "e", ""},
         {"a", "pkill -f chromedriver", "c", "d", "e", ""}},
        {"close IE",
         "ID_HYPERLINK_CLOSE_IE",
         {"", "", "", "", "", ""},
         {"taskkill /F /IM iexplore.exe", "", "", "", "", ""}},
    };
    // A copy, since auto drops the reference. Comparing it with the configuration afterwards shows
    // that the links fill the fields and leave the stored commands alone until Apply.
    const auto configuredBefore = Frame()->Config().pre_build_commands;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int row = 1; row <= 6; ++row)
            Type(("ID_TEXT_COMMAND_" + std::to_string(row)).c_str(), c.before[row - 1]);
        Follow(c.link);
        for (int row = 1; row <= 6; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            EXPECT_EQ(Command(row), c.after[row - 1]);
        }
    }
    ASSERT_EQ(Frame()->Config().pre_build_commands.size(), configuredBefore.size());
    for (size_t i = 0; i < configuredBefore.size(); ++i)
        EXPECT_EQ(Frame()->Config().pre_build_commands[i].command, configuredBefore[i].command);
}

// Covers the links that switch tabs or pages and the addresses of the others, without opening any
// of them in a browser.
TEST_F(SettingsPage, LinksMoveBetweenTabsAndPagesAndFollowTheServerUrl) {
    CreateFrame(false);
    ShowSettings();
    auto* tabs = Control<wxNotebook>("ID_NOTEBOOK_SETTINGS");
    tabs->SetSelection(2);
    Follow("ID_HYPERLINK_CHECK_PATH");
    EXPECT_EQ(tabs->GetSelection(), 3);
    EXPECT_EQ(Frame()->PageBook()->GetSelection(), 1);

    Follow("ID_HYPERLINK_RUN_SAMPLE_TEST");
    EXPECT_EQ(Frame()->PageBook()->GetSelection(), 2);

    auto* serverLink = Control<wxHyperlinkCtrl>("ID_TANDREL_LINK");
    EXPECT_EQ(serverLink->GetURL(), "http://127.0.0.1:9");
    Type("ID_TEXT_TANDREL_SERVER_URL", "https://ci.example.com/x");
    // The link follows each change of the field without an Apply, so the user can try an address
    // before saving it.
    EXPECT_EQ(serverLink->GetURL(), "https://ci.example.com/x");
    // The help links open sections of the user guide that ships with the program.
    const std::string guide = GetResourcePath("help/index.html");
    const std::string html = testsupport::ReadFile(guide);
    const struct {
        const char* link;
        const char* section;
    } helpLinks[] = {{"ID_LINK_FRAMEWORK_HELP", "frameworks"}, {"ID_LINK_TIP_STARTUP_ON_BOOT", "startup-on-boot"}};
    for (const auto& help : helpLinks) {
        SCOPED_TRACE(help.link);
        const std::string url = Control<wxHyperlinkCtrl>(help.link)->GetURL().utf8_string();
        EXPECT_EQ(url, "file://" + guide + "#" + help.section);
        // A section that is missing from the guide would not make the link fail visibly, since a
        // browser just shows the top of the page. The anchor is therefore looked up in the shipped
        // file.
        EXPECT_NE(html.find(std::string("id=\"") + help.section + "\""), std::string::npos) << "no such section";
    }
    EXPECT_NE(Frame()->GetMenuBar()->FindItem(wxID_HELP), nullptr) << "no Help > User guide item";
}

// "Run a sample test" writes a test for the framework installed here into the page's temporary
// folder and runs it locally; with none installed it says so in one line and runs nothing.
TEST_F(SettingsPage, RunASampleTestRunsOneForTheFrameworkFoundHere) {
    testsupport::TempDir temp;
    testsupport::TempDir helpers;  // only what the look for a framework itself needs: which
    // /usr/bin itself must not go on the path, because a pytest or rspec installed on the machine
    // would then be found and the row with neither would not hold. A folder with a link to which
    // gives the search what it needs and nothing more.
    ASSERT_EQ(symlink("/usr/bin/which", (helpers / "which").c_str()), 0);
    CreateFrame(false);
    // The temporary folder reaches the page when it is built: start again with ours configured.
    Frame()->Destroy();
    ASSERT_TRUE(WaitUntilFrameDeleted(5000));
    std::string xml = ConfigXml(false);
    const std::string tempLine = "<temp_directory>/tmp</temp_directory>";
    // ConfigXml() has to contain this exact line: if find() does not see it, replace() throws
    // std::out_of_range and the test stops here.
    xml.replace(xml.find(tempLine), tempLine.size(), "<temp_directory>" + temp.path() + "</temp_directory>");
    testsupport::WriteFile(ConfigFile(), xml);
    OpenFrame();

    // The sample's folder lies in the configured temporary folder and carries the user's numeric
    // id, so different users of one machine do not share it.
    const std::string folder = temp / ("tandrel-sample-test-" + std::to_string(getuid()));
    const std::string none = "No sample test can run: neither pytest nor RSpec is on the PATH for test processes";
    // The first row also fixes the preference: with both frameworks present, pytest is taken.
    const struct {
        const char* name;
        std::vector<std::string> installed;
        std::string wantFile;  // empty: none written
        std::string wantRun;   // what the fake framework prints when it runs the file
    } rows[] = {
        {"pytest and RSpec: pytest", {"pytest", "rspec"}, folder + "/test_tandrel_sample.py", "pytest ran "},
        {"RSpec only", {"rspec"}, folder + "/spec/tandrel_sample_spec.rb", "rspec ran "},
        {"neither", {}, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir fakes;
        for (const std::string& tool : row.installed)
            MakeScript(fakes / tool, "if [ \"$1\" = --version ]; then echo '" + tool + " 7.4.0'; exit 0; fi\n"
                                     "echo \"" + tool + " ran $*\"\n");
        ShowSettings();
        TypeValidFields();
        // Nothing but the two temporary folders is on the path, so the outcome depends on the row
        // and not on the machine.
        Type("ID_TEXT_EXECUTION_PATH", fakes.path() + ":" + helpers.path());
        Apply();
        ShowSettings();
        // Text from the row before would satisfy the searches below and spoil the count of lines.
        Frame()->TestOutput()->Output()->Clear();
        Follow("ID_HYPERLINK_RUN_SAMPLE_TEST");
        EXPECT_EQ(Frame()->PageBook()->GetSelection(), 2);
        TestOutputPanel* page = Frame()->TestOutput();
        if (row.wantFile.empty()) {
            // With no framework there is nothing to wait for: the message must already be there
            // when the link's handler returns.
            const std::string output = page->Output()->AllText();
            EXPECT_NE(output.find(none), std::string::npos) << output;
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line: " << output;
            EXPECT_TRUE(page->RunButton()->IsEnabled()) << "nothing was started";
            continue;
        }
        EXPECT_EQ(page->TestFileField()->GetValue().utf8_string(), row.wantFile);
        EXPECT_FALSE(testsupport::ReadFile(row.wantFile).empty());
        EXPECT_TRUE(testsupport::RunLoopUntil(
            [&] { return page->Output()->AllText().find(row.wantRun) != std::string::npos && page->RunButton()->IsEnabled(); },
            10000))
            << page->Output()->AllText();
        EXPECT_NE(page->Output()->AllText().find(row.wantRun), std::string::npos);
        EXPECT_NE(page->Output()->AllText().find(row.wantFile), std::string::npos) << "the sample itself was run";
    }
}

TEST_F(SettingsPage, DetectReadsVersionsAndPathsOfTheToolsOnTheConfiguredPath) {
    testsupport::TempDir fakes;
    testsupport::TempDir helpers;  // only what detection itself needs: which
    ASSERT_EQ(symlink("/usr/bin/which", (helpers / "which").c_str()), 0);
    // Just the number is wanted from each text. For git that is 2.39.2 without the part in
    // brackets, for rspec the 3.12 of the first line and not the 3.12.2 of rspec-core below it,
    // and for chromedriver all four parts, 114.0.5735.90.
    MakeScript(fakes / "git", "echo 'git version 2.39.2 (Apple Git-143)'\n");
    MakeScript(fakes / "rspec", "echo 'RSpec 3.12'\necho '  - rspec-core 3.12.2'\n");
    MakeScript(fakes / "cucumber", "echo 2.4.0\n");
    MakeScript(fakes / "pytest", "echo 'pytest 7.4.0'\n");
    // Answers only as npx does with Playwright installed and --no-install given.
    MakeScript(fakes / "npx", "[ \"$1\" = --no-install ] && [ \"$2\" = playwright ] && echo 'Version 1.40.0'\n");
    MakeScript(fakes / "chromedriver",
               "echo 'ChromeDriver 114.0.5735.90 "
               "(386bc09e8f4f2e025eddae123f36f6263096ae49-refs/branch-heads/5735@{#1052})'\n");
    MakeScript(fakes / "geckodriver",
               "echo 'geckodriver 0.33.0 (a80e5fd61076 2023-04-02 18:31 +0000)'\necho\n"
               "echo 'This program is subject to the terms of the Mozilla Public License 2.0.'\n");
    MakeScript(fakes / "msedgedriver", "echo 'Edge 1'\n");  // too short to read
    MakeScript(fakes / "ant", "echo 'Apache Ant(TM) version 1.10.13 compiled on January 1 1970'\n");
    // No mocha and no dotnet at all.

    CreateFrame(false);
    ShowSettings();
    TypeValidFields();
    Type("ID_TEXT_EXECUTION_PATH", fakes.path() + ":" + helpers.path());
    Apply();
    // Detection is expected to use the configured path, so the test stops here if Apply did not
    // take it over; the results below would otherwise describe the machine's own tools.
    ASSERT_EQ(Frame()->Config().execution_path, fakes.path() + ":" + helpers.path());

    auto* tabs = Control<wxNotebook>("ID_NOTEBOOK_SETTINGS");
    // The tab with the tools has to be in front and laid out, because positions, sizes and the
    // visibility of the legend are measured below.
    tabs->SetSelection(2);
    testsupport::RunLoopFor(50);
    auto* detect = Control<wxButton>("ID_BUTTON_DETECT_FRAMEWORKS");
    const wxString detectLabel = detect->GetLabel();
    // The button keeps its size while it says it is busy: wide enough for that label too.
    EXPECT_LT(detect->GetTextExtent(_("Detecting…")).GetWidth(), detect->GetSize().GetWidth());
    Click(detect);
    testsupport::RunLoopFor(50);
    SaveScreenshot(Frame(), "settings/detect.png");
    // Busy while it ran (see the fake tools), itself again afterwards.
    EXPECT_TRUE(detect->IsEnabled());
    EXPECT_EQ(detect->GetLabel(), detectLabel);

    struct Want {
        std::string label;
        const char* labelName;
        const char* pathName;
        std::string path;
    };
    const std::string found = "\u2713 ", notInstalled = "\u2717 not installed";
    // The mark tells three outcomes apart: a version was read, the tool is there but its answer
    // could not be read, or there is no tool. In the second case, msedgedriver here, the path is
    // still filled in; for a missing tool the path stays empty.
    const Want want[] = {
        {found + "2.39.2", "ID_STATIC_GIT_VERSION", "ID_TEXT_GIT_COMMAND", fakes / "git"},
        {found + "3.12", "ID_STATIC_RSPEC_VERSION", "ID_TEXT_RSPEC_COMMAND", fakes / "rspec"},
        {found + "2.4.0", "ID_STATIC_CUCUMBER_VERSION", "ID_TEXT_CUCUMBER_COMMAND", fakes / "cucumber"},
        {notInstalled, "ID_STATIC_MOCHA_VERSION", "ID_TEXT_MOCHA_JS_COMMAND", ""},
        {found + "7.4.0", "ID_STATIC_PYTEST_VERSION", "ID_TEXT_PYTEST_COMMAND", fakes / "pytest"},
        {found + "1.40.0", "ID_STATIC_NPX_VERSION", "ID_TEXT_NPX_COMMAND", fakes / "npx"},
        {notInstalled, "ID_STATIC_DOTNET_VERSION", "ID_TEXT_DOTNET_COMMAND", ""},
        {found + "1.10.13", "ID_STATIC_ANT_VERSION", "ID_TEXT_ANT_COMMAND", fakes / "ant"},
        {found + "114.0.5735.90", "ID_STATIC_CHROME_DRIVER_VERSION", "ID_TEXT_CHROME_DRIVER_COMMAND",
         fakes / "chromedriver"},
        {found + "0.33.0", "ID_STATIC_GECKO_DRIVER_VERSION", "ID_TEXT_GECKO_DRIVER_COMMAND", fakes / "geckodriver"},
        {"? version not recognised", "ID_STATIC_EDGE_DRIVER_VERSION", "ID_TEXT_EDGE_DRIVER_COMMAND",
         fakes / "msedgedriver"},
    };
    // Marks line up: every label starts at the same x and shows its whole text.
    const int column = Control<wxStaticText>("ID_STATIC_GIT_VERSION")->GetPosition().x;
    for (const Want& w : want) {
        SCOPED_TRACE(w.labelName);
        auto* label = Control<wxStaticText>(w.labelName);
        EXPECT_EQ(label->GetLabel().utf8_string(), w.label);
        EXPECT_EQ(Text(w.pathName), w.path);
        EXPECT_EQ(label->GetPosition().x, column);
        // A label narrower than its text would be cut off, so the width has to suit the new text
        // and not the one the layout was made with.
        EXPECT_LE(label->GetTextExtent(label->GetLabel()).GetWidth(), label->GetSize().GetWidth());
        EXPECT_FALSE(label->GetToolTipText().empty()) << "the state is explained where it is shown";
    }
    auto* legend = Control<wxStaticText>("ID_STATIC_DETECT_LEGEND");
    EXPECT_TRUE(legend->IsShownOnScreen());
    for (const char* mark : {"\u2713", "?", "\u2717"})
        EXPECT_NE(legend->GetLabel().utf8_string().find(mark), std::string::npos) << mark;

    const std::string output = Frame()->TestOutput()->Output()->AllText();
    // This text is compared as one block, so the order of the tools and the blank lines between
    // them count as well. The line for mocha is the wording of dash, so the check needs a system
    // where /bin/sh is dash; other shells word the message differently. Ant and the Edge driver
    // are searched for on their own.
    const std::string expected =
        "==== Detect: test tools and browser drivers ====\n"
        "git version 2.39.2 (Apple Git-143)\n\n"
        "RSpec => 3.12\n"
        "Cucumber => 2.4.0\n\n"
        "Mocha => \n/bin/sh: 1: mocha: not found\n"
        "pytest 7.4.0\n\n"
        "Version 1.40.0\n\n";
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_NE(output.find("Apache Ant(TM) version 1.10.13"), std::string::npos) << output;
    EXPECT_NE(output.find("Edge 1\n\n"), std::string::npos) << output;
}

// A results folder with the user's files in it: Apply saves and then warns (once, without
// refusing); an empty one gets no box (any unexpected box fails the test).
TEST_F(SettingsPage, ApplyWarnsAboutAResultsFolderThatIsNotEmpty) {
    CreateFrame(false);
    ShowSettings();
    TypeValidFields();
    // Must be the folder that TypeValidFields() enters, since the box depends on what lies in the
    // configured one.
    const std::string folder = ConfigDir() + "/results";
    ::mkdir(folder.c_str(), 0777);
    Apply();  // empty: no box

    ShowSettings();
    testsupport::WriteFile(folder + "/mine.txt", "user data");
    SeenBox seen;
    // The box comes with a successful save and not in place of it. That is why the caption is not
    // the one of a refusal, and why the file is checked for the folder afterwards.
    wxTEST_DIALOG(Apply(), ExpectMessageBox(wxID_OK, &seen).Describe("results folder warning"));
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.caption, "Test results folder");
    EXPECT_NE(seen.message.utf8_string().find(folder + " is not empty"), std::string::npos) << seen.message;
    EXPECT_EQ(testsupport::ReadFile(folder + "/mine.txt"), "user data");
    EXPECT_NE(testsupport::ReadFile(ConfigFile()).find(folder), std::string::npos) << "the settings were saved";
}

}  // namespace

TEST_F(SettingsPage, StartOnLoginWritesAndRemovesTheAutostartEntry) {
    testsupport::TempDir xdg;
    // The autostart entry goes below XDG_CONFIG_HOME, so the test writes into a temporary folder
    // and leaves the user's own login entries alone. It is set before the window opens because the
    // page reads the state of the box from there.
    testsupport::ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg.path().c_str());
    const std::string entry = xdg / "autostart/tandrel-agent.desktop";
    CreateFrame(false);
    ShowSettings();
    TypeValidFields();

    auto* box = Control<wxCheckBox>("ID_CHECKBOX_START_ON_LOGIN");
    EXPECT_EQ(box->GetLabel().utf8_string(), "Start the agent when I log in");
    EXPECT_FALSE(box->GetValue());
    box->SetValue(true);
    Apply();
    EXPECT_EQ(StatusText(Frame()), "Setting saved.");
    // This program, with the (non-default) configuration folder the window runs on.
    EXPECT_EQ(testsupport::ReadFile(entry),
              AutostartEntryText(wxStandardPaths::Get().GetExecutablePath().utf8_string(), ConfigDir()));

    // A new window shows the entry as set; clearing the box removes it.
    Frame()->Destroy();
    ASSERT_TRUE(WaitUntilFrameDeleted(5000));
    OpenFrame();
    ShowSettings();
    // The old pointer went with the first window, so the box is looked up again. Its state now has
    // to come from the entry on disk.
    box = Control<wxCheckBox>("ID_CHECKBOX_START_ON_LOGIN");
    EXPECT_TRUE(box->GetValue());
    box->SetValue(false);
    Apply();
    EXPECT_FALSE(FileExists(entry));
}

// Names a shell can read, values of secret-looking names masked until asked for, and the
// applications already in the list offered with a hint.
TEST_F(SettingsPage, EnvironmentEditorChecksNamesAndMasksSecrets) {
    CreateFrame(false);
    ShowSettings();
    AddThroughDialog("shop", "BASE_URL", "http://shop");
    AddThroughDialog("blog", "API_TOKEN", "s3cr3t-value");
    ASSERT_EQ(List()->GetItemCount(), 2);

    // A name is made of ASCII letters, digits and underscores and does not start with a digit. The
    // refused ones break this with a blank and an equals sign, a leading digit, a hyphen and a
    // letter outside ASCII; a leading underscore and a single letter are the shortest steps inside
    // the rule.
    const struct {
        const char* name;
        bool accepted;
    } names[] = {{"bad name=1", false}, {"1ST", false}, {"A-B", false}, {"ÄPFEL", false},
                 {"_X1", true},         {"a", true}};
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        Click(Control<wxButton>("ID_NEW_ENV"));
        wxWeakRef<EnvVarDialog> dialog = LastDialog();
        ASSERT_TRUE(dialog);
        FillDialog(dialog, "shop", row.name, "v");
        const int before = List()->GetItemCount();
        Click(dialog->FindWindow(wxID_OK));
        testsupport::RunLoopFor(20);
        EXPECT_EQ(List()->GetItemCount(), before + (row.accepted ? 1 : 0));
        if (!row.accepted) {
            ASSERT_TRUE(dialog) << "the dialog closed on a bad name";
            EXPECT_NE(dialog->ErrorText().Find("letters, digits and _"), wxNOT_FOUND) << dialog->ErrorText();
            // The message quotes the name as typed, which for the umlaut only works if the text is
            // passed on as UTF-8.
            EXPECT_NE(dialog->ErrorText().Find(wxString::FromUTF8(row.name)), wxNOT_FOUND);
            Click(dialog->FindWindow(wxID_CANCEL));
        }
        EXPECT_TRUE(testsupport::RunLoopUntil([&] { return !dialog; }, 2000));
    }

    // The secret's value: dots in the list until "Show secrets", the real value kept for Apply.
    const wxString dots = wxString::FromUTF8(" ●●●●●●");
    EXPECT_EQ(List()->ShownValue(1), dots);
    EXPECT_EQ(List()->ShownValue(0), " http://shop");
    // RowText() gives the entry itself, without mask and leading blank. Apply has to work from it,
    // or the dots would end up in the file.
    EXPECT_EQ(List()->RowText(1).value, "s3cr3t-value");
    auto* showSecrets = Control<wxCheckBox>("ID_CHECK_SHOW_SECRETS");
    Toggle(showSecrets, true);
    EXPECT_EQ(List()->ShownValue(1), " s3cr3t-value");
    Toggle(showSecrets, false);
    EXPECT_EQ(List()->ShownValue(1), dots);

    // The edit dialog masks it too, and shows it on request; applications are offered.
    Activate(1);
    EnvVarDialog* edit = LastDialog();
    ASSERT_NE(edit, nullptr);
    // The dialog has a masked and a plain field for the value and shows one of them at a time;
    // both must carry the same text when they change places.
    EXPECT_TRUE(edit->ValueMasked());
    EXPECT_TRUE(edit->MaskedValueField()->IsShown());
    EXPECT_FALSE(edit->ValueField()->IsShown());
    EXPECT_EQ(edit->MaskedValueField()->GetValue(), "s3cr3t-value");
    Toggle(edit->ShowValueBox(), true);
    EXPECT_FALSE(edit->ValueMasked());
    EXPECT_TRUE(edit->ValueField()->IsShown());
    // The mask depends on the name in the field at that moment. After the change to PLAIN,
    // clearing the box no longer hides the value.
    edit->NameField()->SetValue("PLAIN");
    Toggle(edit->ShowValueBox(), false);
    EXPECT_FALSE(edit->ValueMasked()) << "an ordinary name is not masked";
    wxArrayString offered = edit->AppField()->GetStrings();
    // Four rows are in the list by now, three for "shop" and one for "blog", and each application
    // is offered once.
    EXPECT_EQ(offered.size(), 2u);
    EXPECT_NE(offered.Index("shop"), wxNOT_FOUND);
    EXPECT_NE(offered.Index("blog"), wxNOT_FOUND);
    auto* hint = dynamic_cast<wxStaticText*>(edit->FindWindow(wxXmlResource::GetXRCID("ID_STATIC_APP_HINT")));
    ASSERT_NE(hint, nullptr);
    EXPECT_NE(hint->GetLabel().Find("exactly as the build server"), wxNOT_FOUND);
    Click(edit->FindWindow(wxID_CANCEL));

    TypeValidFields();
    Apply();
    const auto& saved = Frame()->Config().environment_variables;
    ASSERT_GE(saved.size(), 2u);
    EXPECT_EQ(saved[1].value, "s3cr3t-value") << "masking must not change what is saved";
}

// A save that did not happen says so everywhere a person looks, and nothing shows values that
// are not in the file; one that happened leaves the file whole, owner-only and its owner's.
TEST_F(SettingsPage, ApplySavesWholeOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& path)> prepare;
        std::string agentName;
        bool saved;
        std::string reason;  // refused: in the box, the Log page and the activity log
        bool needsRoot = false;
    };
    // The read-only case runs for root too, whom mode 0444 would not stop by itself, so the
    // refusal cannot be left to the system. The link's target is relative and is therefore
    // resolved from the configuration folder.
    const std::vector<Case> cases = {
        {"read-only file", [](const std::string&, const std::string& path) { chmod(path.c_str(), 0444); },
         "NewName", false, "is read-only"},
        {"full disk",
         [](const std::string&, const std::string&) {
             // Takes the place of the write call and fails as a full disk does: -1 with errno set,
             // from which the reason in the message is made.
             SetAtomicWriteFunctionForTesting([](int, const void*, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             });
         },
         "NewName", false, "No space left on device"},
        {"0644 file", [](const std::string&, const std::string& path) { chmod(path.c_str(), 0644); }, "NewName",
         true, ""},
        {"symbolic link",
         [](const std::string& dir, const std::string& path) {
             mkdir((dir + "/real").c_str(), 0700);
             rename(path.c_str(), (dir + "/real/agent-config.xml").c_str());
             symlink("real/agent-config.xml", path.c_str());
         },
         "NewName", true, ""},
        {"another user's file",
         [](const std::string&, const std::string& path) { EXPECT_EQ(chown(path.c_str(), 4321, 4322), 0); },
         "NewName", true, "", true},
        {"a name with ESC", [](const std::string&, const std::string&) {}, "New\x1bName", false,
         "control character ESC (0x1B)"},
    };
    CreateFrame(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user takes root's rights, so the case is passed over for other
        // users.
        if (c.needsRoot && geteuid() != 0) continue;
        // Each case on a fresh window over a fresh file in the same folder.
        Frame()->Destroy();
        ASSERT_TRUE(WaitUntilFrameDeleted(5000));
        // The old file is removed and not overwritten: it may be a link, read-only or owned by
        // another user after the case before, and writing to it would carry that over. The folder
        // can go only after the file in it, and the calls simply fail where there is nothing to
        // remove.
        unlink(ConfigFile().c_str());
        unlink((ConfigDir() + "/real/agent-config.xml").c_str());
        rmdir((ConfigDir() + "/real").c_str());
        testsupport::WriteFile(ConfigFile(), ConfigXml(false));
        chmod(ConfigFile().c_str(), 0600);
        OpenFrame();
        ShowSettings();
        TypeValidFields();
        Apply();  // a known, saved start
        ShowSettings();
        // Comes after the first Apply, so that the odd file or the failing write meets the second
        // save and nothing before it.
        c.prepare(ConfigDir(), ConfigFile());
        // Taken after the preparation, so that the comparison is with the state the save found,
        // such as mode 0444 or the other owner.
        struct stat before {};
        ASSERT_EQ(stat(ConfigFile().c_str(), &before), 0);
        const std::string bytesBefore = testsupport::ReadFile(ConfigFile());
        const std::string logPath = GetLogFilePath();
        // The activity log keeps growing over the cases. Remembering its size means that a message
        // from an earlier case cannot pass for one of this case.
        const long long logOffset = FileSize(logPath);

        Type("ID_TEXT_AGENT_NAME", c.agentName);
        SeenBox seen;
        if (c.saved) {
            Apply();
        } else {
            wxTEST_DIALOG(Apply(), ExpectMessageBox(wxID_OK, &seen));
        }
        // Put back right after the Apply under test; otherwise the writes of later cases would go
        // on failing.
        SetAtomicWriteFunctionForTesting(nullptr);

        struct stat after {};
        ASSERT_EQ(stat(ConfigFile().c_str(), &after), 0);
        // stat() follows a link and describes the file behind it, while lstat() describes the link
        // itself. Both are needed to see that a save through a link changed the target and did not
        // replace the link with an ordinary file.
        struct stat link {};
        ASSERT_EQ(lstat(ConfigFile().c_str(), &link), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(S_ISLNK(link.st_mode), std::string(c.name) == "symbolic link");
        if (c.saved) {
            EXPECT_EQ(seen.count, 0);
            // A file that was 0644 before must also end up at 0600, so saving narrows the mode and
            // does not just copy it.
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            EXPECT_EQ(Saved().name, c.agentName);
            EXPECT_EQ(StatusText(Frame()), "Setting saved.");
            EXPECT_EQ(Frame()->Dashboard()->AgentNameLabel()->GetLabel().utf8_string(), c.agentName);
        } else {
            EXPECT_EQ(seen.count, 1);
            EXPECT_EQ(seen.caption.utf8_string(), kErrorCaption);
            EXPECT_NE(seen.message.utf8_string().find(c.reason), std::string::npos) << seen.message;
            EXPECT_EQ(testsupport::ReadFile(ConfigFile()), bytesBefore);
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
            // The form keeps what was typed; nothing else shows it.
            EXPECT_EQ(Text("ID_TEXT_AGENT_NAME"), c.agentName);
            EXPECT_TRUE(Page()->HasUnappliedChanges());
            EXPECT_EQ(Frame()->Config().name, "GuiTestAgent");
            EXPECT_EQ(Frame()->Cycle().Settings().name, "GuiTestAgent");
            EXPECT_EQ(Frame()->Dashboard()->AgentNameLabel()->GetLabel().utf8_string(), "GuiTestAgent");
            EXPECT_NE(StatusText(Frame()), "Setting saved.");
            // A name with a control character is turned down by the checks on the fields, before
            // any write is tried. That refusal names no file, so the Log page and the activity log
            // are checked just for the two cases where the write failed.
            if (c.reason.find("control") == std::string::npos) {
                // A file that could not be written is named, with the reason, on the Log page and
                // in the activity log.
                EXPECT_NE(seen.message.utf8_string().find(ConfigFile()), std::string::npos) << seen.message;
                const std::string page = Frame()->Log()->View()->AllText();
                EXPECT_NE(page.find("The settings were not saved to " + ConfigFile()), std::string::npos) << page;
                EXPECT_NE(page.find(c.reason), std::string::npos) << page;
                // Lets events that are already waiting be handled before the log file is read.
                testsupport::RunLoopFor(0);
                const std::string activity = AppendedSince(logPath, logOffset);
                EXPECT_NE(activity.find("The settings were not saved to " + ConfigFile()), std::string::npos)
                    << activity;
            }
        }
    }
}

// A results folder tests could not write into is refused at Apply, named; "Setting saved." goes
// with the next edit; blanks around a pasted URL are no part of it.
TEST_F(SettingsPage, ApplyRefusesAnUnwritableResultsFolderAndTheStatusFollowsTheEdits) {
    CreateFrame(false);
    ShowSettings();
    TypeValidFields();
    // A file where the folder should be: it cannot be created, whoever the agent runs as.
    testsupport::WriteFile(ConfigDir() + "/blocked", "");
    Type("ID_TEXT_TEST_RESULTS_DIR", ConfigDir() + "/blocked");
    SeenBox seen;
    wxTEST_DIALOG(Apply(), ExpectMessageBox(wxID_OK, &seen));
    EXPECT_EQ(seen.count, 1);
    // The bracket holds the system's own text for the error, here for a name already taken by a
    // file. The message names the full folder, because the user has to act on it.
    EXPECT_EQ(seen.message.utf8_string(), "The test results folder " + ConfigDir() +
                                              "/blocked cannot be created (File exists). Choose a folder the agent "
                                              "can create, or create it yourself.\n");
    EXPECT_NE(Saved().test_results_dir, ConfigDir() + "/blocked");

    Type("ID_TEXT_TEST_RESULTS_DIR", ConfigDir() + "/results");
    // The blanks on both sides go, but the slash at the end belongs to the URL and stays, whereas
    // a results folder loses its last slash.
    Type("ID_TEXT_TANDREL_SERVER_URL", "   http://127.0.0.1:9/  ");
    Apply();
    EXPECT_EQ(Saved().url, "http://127.0.0.1:9/");
    EXPECT_EQ(StatusText(Frame()), "Setting saved.");
    ShowSettings();
    // The text event of this change clears the line: once a field differs from the file, "Setting
    // saved." would no longer be true of what the page shows.
    Type("ID_TEXT_AGENT_NAME", "Another");
    EXPECT_EQ(StatusText(Frame()), "");
}
