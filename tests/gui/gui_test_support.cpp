#include "gui_test_support.h"

#include <sys/stat.h>
#include <wx/app.h>
#include <wx/settings.h>
#include <wx/statusbr.h>

#include <fstream>

namespace guitest {

std::string ConfigXml(bool startOnLaunch) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<config>\n"
               "    <master>\n"
               "        <url>http://127.0.0.1:9</url>\n"
               "    </master>\n"
               "    <agent start_on_launch=\"") +
           (startOnLaunch ? "true" : "false") +
           "\">\n"
           "        <name>GuiTestAgent</name>\n"
           "        <idle_check_interval>15</idle_check_interval>\n"
           "        <build_check_interval>5</build_check_interval>\n"
           "        <browser headless=\"false\">chrome</browser>\n"
           "        <test_results_dir archive=\"true\"></test_results_dir>\n"
           "        <execution_path></execution_path>\n"
           "        <temp_directory>/tmp</temp_directory>\n"
           "    </agent>\n"
           "    <frameworks>\n"
           "        <rspec_command></rspec_command>\n"
           "        <cucumber_command></cucumber_command>\n"
           "        <mocha_js_command></mocha_js_command>\n"
           "        <pytest_command></pytest_command>\n"
           "    </frameworks>\n"
           "    <build>\n"
           "    </build>\n"
           "    <environment_variables>\n"
           "    </environment_variables>\n"
           "</config>\n";
}

MainFrame* MainFrameTest::CreateFrame(bool startOnLaunch) {
    m_configDir = std::make_unique<testsupport::TempDir>();
    m_configEnv =
        std::make_unique<testsupport::ScopedEnv>("TANDREL_AGENT_CONFIG_DIR", m_configDir->path().c_str());
    testsupport::WriteFile(*m_configDir / "agent-config.xml", ConfigXml(startOnLaunch));
    return OpenFrame();
}

MainFrame* MainFrameTest::OpenFrame() {
    auto* frame = new MainFrame("Tandrel Agent");
    m_frame = frame;
    frame->Show();
    wxTheApp->SetTopWindow(frame);
    // Let GTK map and lay the window out before the test looks at it.
    testsupport::RunLoopUntil([frame] { return frame->IsShownOnScreen(); }, 3000);
    testsupport::RunLoopFor(50);
    return frame;
}

bool MainFrameTest::WaitUntilFrameDeleted(int timeoutMs) {
    return testsupport::RunLoopUntil([this] { return !m_frame; }, timeoutMs);
}

void MainFrameTest::TearDown() {
    if (m_frame) {
        m_frame->Destroy();
        EXPECT_TRUE(WaitUntilFrameDeleted(5000)) << "the main window was not deleted after Destroy()";
    }
    m_configEnv.reset();
    m_configDir.reset();
}

int ExpectMessageBox::OnInvoked(wxMessageDialog* box) const {
    if (m_seen) {
        ++m_seen->count;
        m_seen->caption = box->GetTitle();
        m_seen->message = box->GetMessage();
        m_seen->style = box->GetMessageDialogStyle();
    }
    return m_answer;
}

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string AppendedSince(const std::string& path, long long offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    long long size = in.tellg();
    if (size <= offset) return {};
    in.seekg(offset);
    std::string text(static_cast<size_t>(size - offset), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

std::string StatusText(MainFrame* frame, int field) {
    wxStatusBar* bar = frame ? frame->GetStatusBar() : nullptr;
    return bar ? bar->GetStatusText(field).utf8_string() : std::string("(no status bar)");
}

std::string Describe(const wxColour& colour) {
    if (!colour.IsOk()) return "(none)";
    return "(" + std::to_string(colour.Red()) + "," + std::to_string(colour.Green()) + "," +
           std::to_string(colour.Blue()) + ")";
}

wxColour DefaultTextColour() {
    return wxSystemSettings::GetAppearance().IsDark() ? wxColour(255, 255, 255) : wxColour(0, 0, 0);
}

void Click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

}  // namespace guitest
