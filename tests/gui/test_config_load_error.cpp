// A configuration file the agent cannot use, met by the window: the user is told where the
// mistake is and chooses; the file is never written over without a copy.
#include <wx/app.h>
#include <wx/dir.h>

#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/config/AppPaths.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/log/LogPanel.h"
#include "gui/log/LogView.h"
#include "gui/MainFrame.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

// Replaces the first occurrence only. A missing `from` fails the test but still returns the text
// unchanged, because a fatal ASSERT cannot be used in a function that returns a value.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct BrokenFile {
    const char* name;
    std::string text;
    const char* where;  // "line L, column C"
};

std::vector<BrokenFile> BrokenFiles() {
    const std::string good = ConfigXml(false);
    return {
        {"mismatched tag", Replaced(good, "</master>", "</mastr>"), "line 5, column 5"},
        {"interval not a number", Replaced(good, ">5</build", ">soon</build"), "line 9, column 9"},
        {"URL without a scheme", Replaced(good, "http://127.0.0.1:9", "127.0.0.1:9"), "line 4, column 9"},
        {"empty file", "", "line 1, column 1"},
    };
}

// Without wxDIR_DIRS the search stays in `dir` itself. The results are full paths, so a caller can
// pass them straight to ReadFile.
std::vector<std::string> BackupsIn(const std::string& dir) {
    std::vector<std::string> found;
    wxArrayString files;
    wxDir::GetAllFiles(wxString::FromUTF8(dir), &files, "agent-config.xml.bak-*", wxDIR_FILES);
    for (const auto& f : files) found.push_back(f.utf8_string());
    return found;
}

}  // namespace

class ConfigLoadError : public ::testing::Test {
  protected:
    // `dir` must be declared before `env`, whose initializer reads its path. Destruction runs in
    // reverse, so `env` goes while the folder object still exists.
    testsupport::TempDir dir;
    testsupport::ScopedEnv env{"TANDREL_AGENT_CONFIG_DIR", dir.path().c_str()};
    std::string path() const { return dir / "agent-config.xml"; }
};

TEST_F(ConfigLoadError, StartingWithDefaultsSaysWhereAndLeavesTheFileAlone) {
    for (const BrokenFile& row : BrokenFiles()) {
        SCOPED_TRACE(row.name);
        testsupport::WriteFile(path(), row.text);
        SeenBox seen;
        MainFrame* frame = nullptr;
        {
            // The box opens inside the constructor, so the construction itself has to run under
            // the expectation. Answering No means going on with the defaults.
            wxTEST_DIALOG(frame = new MainFrame("Tandrel Agent"), ExpectMessageBox(wxID_NO, &seen));
        }
        ASSERT_NE(frame, nullptr);
        EXPECT_FALSE(frame->ConfigRefused());
        EXPECT_EQ(seen.count, 1);
        const std::string message = seen.message.utf8_string();
        EXPECT_NE(message.find(path()), std::string::npos) << message;
        EXPECT_NE(message.find(row.where), std::string::npos) << message;
        EXPECT_TRUE(seen.style & wxICON_ERROR);
        EXPECT_EQ(frame->Config().url, DefaultServerUrl);
        // The Log page keeps saying so after the box has gone.
        const std::string log = frame->Log()->View()->AllText();
        EXPECT_NE(log.find("Started with the default settings"), std::string::npos) << log;
        EXPECT_NE(log.find(row.where), std::string::npos) << log;
        frame->Show();
        testsupport::RunLoopFor(100);
        // Destroy() on a top-level window only queues the deletion, and the loop run after it
        // carries it out. The file is compared after that, so a write made while showing or
        // closing the window would be caught too.
        frame->Destroy();
        testsupport::RunLoopFor(50);
        EXPECT_EQ(testsupport::ReadFile(path()), row.text) << "the window wrote over the file";
        EXPECT_TRUE(BackupsIn(dir.path()).empty());
    }
}

TEST_F(ConfigLoadError, ApplyingAfterStartingWithDefaultsKeepsACopyFirst) {
    const BrokenFile row = BrokenFiles()[0];
    testsupport::WriteFile(path(), row.text);
    MainFrame* frame = nullptr;
    {
        wxTEST_DIALOG(frame = new MainFrame("Tandrel Agent"), ExpectMessageBox(wxID_NO, nullptr));
    }
    frame->Show();
    // Port 10 differs from the 9 in the ConfigXml text, so reading it back below proves that the
    // new settings reached the file.
    frame->Config().url = "http://127.0.0.1:10";
    frame->SaveSettings();
    const auto backups = BackupsIn(dir.path());
    ASSERT_EQ(backups.size(), 1u);
    // The copy must hold the broken text unchanged, since the save has just replaced the only
    // other place where the user's own settings stood.
    EXPECT_EQ(testsupport::ReadFile(backups[0]), row.text);
    AgentConfig again;
    EXPECT_TRUE(again.Load()) << again.LoadError();
    EXPECT_EQ(again.url, "http://127.0.0.1:10");
    frame->Destroy();
    testsupport::RunLoopFor(50);
}

TEST_F(ConfigLoadError, QuittingBuildsNoWindowAndWritesNothing) {
    const BrokenFile row = BrokenFiles()[1];
    testsupport::WriteFile(path(), row.text);
    SeenBox seen;
    MainFrame* frame = nullptr;
    {
        wxTEST_DIALOG(frame = new MainFrame("Tandrel Agent"), ExpectMessageBox(wxID_CANCEL, &seen));
    }
    EXPECT_EQ(seen.count, 1);
    // A constructor cannot hand back a null frame, so the refusal is reported through
    // ConfigRefused(). Such a frame has no pages: Dashboard() is null and must not be used. It
    // still has to be destroyed.
    EXPECT_TRUE(frame->ConfigRefused());
    EXPECT_EQ(frame->Dashboard(), nullptr);
    frame->Destroy();
    testsupport::RunLoopFor(50);
    EXPECT_EQ(testsupport::ReadFile(path()), row.text);
    EXPECT_TRUE(BackupsIn(dir.path()).empty());
}
