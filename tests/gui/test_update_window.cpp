// Check Updates on the About page and the download window, against the fake version service on
// loopback: what the user is shown for each answer, that a successful check is asked once, the
// window's life (replace, close), its progress texts, the MD5 check and Upgrade Now. Also the
// About page's language choice: the item selected for each locale file, the code each writes.
#include <sys/stat.h>
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeBuildServer.h"
#include "core/config/AgentConfig.h"
#include "core/update/FileDigest.h"
#include "core/update/UpdateCheck.h"
#include "gui/AboutPanel.h"
#include "gui/DownloadDialog.h"
#include "gui_test_support.h"

using namespace guitest;
using nlohmann::json;
using testsupport::CaptureStdout;
using testsupport::ReadFile;
using testsupport::RunLoopFor;
using testsupport::RunLoopUntil;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const char* const UpToDate = "You are up to date.";
const char* const CheckFailed = "An error occurred in retrieving update information. Please try again later.";
const char* const FoxText = "The quick brown fox jumps over the lazy dog";
const char* const FoxMd5 = "9e107d9d372bb6826bd81d3542a419d6";

json Member(const std::string& version, json extra = json::object()) {
    json member = {{"version", version}, {"url", "{{server}}/files/tandrel-agent-" + version + ".deb"}};
    member.update(extra);
    return member;
}

json Document(const std::string& version, json extra = json::object()) {
    return {{CheckProductId(), Member(version)}, {DownloadProductId(), Member(version, extra)}};
}

// GTK shows a top-level window again when its map event comes after a Hide(); a user cannot
// press Close before the window is on screen, so neither may the test. The first paint of the
// window's content means it is mapped.
bool WaitUntilPainted(wxWindow* window) {
    if (window->GetChildren().empty()) return false;
    wxWindow* content = window->GetChildren().front();
    auto painted = std::make_shared<bool>(false);
    content->Bind(wxEVT_PAINT, [painted](wxPaintEvent& event) {
        *painted = true;
        event.Skip();
    });
    content->Refresh();
    return RunLoopUntil([painted] { return *painted; }, 5000);
}

std::string Label(wxWindow* window) { return window ? window->GetLabel().utf8_string() : "(none)"; }

// A fake xdg-open that records its arguments next to itself.
void WriteFakeXdgOpen(const std::string& dir) {
    WriteFile(dir + "/xdg-open",
              "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    chmod((dir + "/xdg-open").c_str(), 0755);
}

// Keeps every status text the window showed during a download.
class RecordingDownloadDialog : public DownloadDialog {
  public:
    using DownloadDialog::DownloadDialog;
    void OnProgress(int percent) override {
        DownloadDialog::OnProgress(percent);
        percents.push_back(percent);
        statusTexts.push_back(StatusLabel()->GetLabel().utf8_string());
    }
    std::vector<int> percents;
    std::vector<std::string> statusTexts;
};

class UpdateCheckTest : public MainFrameTest {
  protected:
    UpdateCheckTest() : server(json::object()) { server.Start(); }

    AboutPanel* OpenAbout() {
        MainFrame* frame = CreateFrame(false);
        frame->Config().update_host = server.HostUrl();
        frame->PageBook()->SetSelection(4);
        RunLoopFor(50);
        return frame->About();
    }
    void Press(AboutPanel* about) { Click(about->CheckUpdatesButton()); }
    // Presses Check Updates and expects exactly one message box, answered with OK.
    SeenBox PressExpectingBox(AboutPanel* about, const char* what) {
        SeenBox seen;
        wxTEST_DIALOG(Press(about), ExpectMessageBox(wxID_OK, &seen).Describe(what));
        return seen;
    }
    size_t VersionRequests() const { return server.RequestCount(FakeBuildServer::Version); }

    FakeBuildServer server;
};

}  // namespace

TEST_F(UpdateCheckTest, TwoPressesMakeOneRequest) {
    server.SetVersionDocument(Document("2.2.1"));
    AboutPanel* about = OpenAbout();
    ASSERT_NE(about->CheckUpdatesButton(), nullptr);
    EXPECT_EQ(Label(about->CheckUpdatesButton()), "Check Updates");

    SeenBox first = PressExpectingBox(about, "up to date");
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(first.message, UpToDate);
    EXPECT_EQ(first.caption, "");
    EXPECT_TRUE(first.style & wxICON_INFORMATION);
    EXPECT_EQ(VersionRequests(), 1u);

    // The stored result answers, even though the service changed meanwhile.
    server.SetVersionDocument(Document("9.0.0"));
    SeenBox second = PressExpectingBox(about, "up to date again");
    EXPECT_EQ(second.message, UpToDate);
    EXPECT_EQ(VersionRequests(), 1u);
    EXPECT_EQ(about->DownloadWindow(), nullptr);
}

TEST_F(UpdateCheckTest, AFailedPressIsRetriedOnTheNext) {
    server.SetVersionDocument(Document("2.3.0"));
    server.SetScript(FakeBuildServer::Version, json::array({{{"count", 1}, {"body", "<html>busy</html>"}}}));
    AboutPanel* about = OpenAbout();

    CaptureStdout out;
    SeenBox failed = PressExpectingBox(about, "error box");
    const std::string printed = out.Text();
    EXPECT_EQ(failed.message, CheckFailed);
    EXPECT_EQ(failed.caption, "");
    EXPECT_TRUE(failed.style & wxICON_INFORMATION);
    EXPECT_NE(printed.find("[WARN] failed to check updates. the version document from " + server.HostUrl() +
                           "/api/version is not JSON"),
              std::string::npos)
        << printed;
    EXPECT_EQ(about->DownloadWindow(), nullptr);

    Press(about);  // no box: the service answers properly now and offers 2.3.0
    EXPECT_EQ(VersionRequests(), 2u);
    ASSERT_NE(about->DownloadWindow(), nullptr);
    EXPECT_TRUE(about->DownloadWindow()->IsShown());
}

TEST_F(UpdateCheckTest, CheckIdWithoutDownloadIdIsTheErrorBox) {
    server.SetVersionDocument({{CheckProductId(), Member("2.3.0")}});
    AboutPanel* about = OpenAbout();
    CaptureStdout out;
    SeenBox seen = PressExpectingBox(about, "error box");
    const std::string printed = out.Text();
    EXPECT_EQ(seen.message, CheckFailed);
    EXPECT_NE(
        printed.find("New version available\n[WARN] failed to check updates. the version document has no "
                     "\"tandrel-agent-linux\"\n"),
        std::string::npos)
        << printed;
    EXPECT_EQ(about->DownloadWindow(), nullptr);
}

TEST_F(UpdateCheckTest, TheWindowIsReplacedAfterCloseAndForgottenWhenClosedByItsCloseBox) {
    server.SetVersionDocument(Document("2.3.0", {{"file_size", 10485760}, {"md5_hash", FoxMd5}}));
    AboutPanel* about = OpenAbout();
    Press(about);
    wxWeakRef<DownloadDialog> first = about->DownloadWindow();
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitUntilPainted(first));

    EXPECT_EQ(first->GetTitle(), "Check for Updates");
    EXPECT_EQ(first->GetParent(), about);
    EXPECT_EQ(Label(first->MessageLabel()), "   New version 2.3.0 is now available, you have 2.2.1.");
    EXPECT_EQ(first->Link()->GetLabel(), server.HostUrl() + "/tandrel");
    EXPECT_EQ(first->Link()->GetURL(), server.HostUrl() + "/tandrel/download");
    EXPECT_EQ(first->Release().fileUrl, server.HostUrl() + "/files/tandrel-agent-2.3.0.deb");
    EXPECT_TRUE(first->DownloadButton()->IsShown());
    EXPECT_TRUE(first->DownloadButton()->IsEnabled());
    EXPECT_TRUE(first->UpgradeButton()->IsShown());
    EXPECT_FALSE(first->UpgradeButton()->IsEnabled());
    EXPECT_FALSE(first->StatusLabel()->IsShown());
    EXPECT_FALSE(first->ProgressBar()->IsShown());

    CaptureStdout out;
    Click(first->CloseButton());
    EXPECT_EQ(out.Text(), "close ...\n");
    RunLoopFor(50);
    ASSERT_TRUE(first) << "Close hides the window, it does not destroy it";
    EXPECT_FALSE(first->IsShown());
    EXPECT_EQ(about->DownloadWindow(), first.get());

    Press(about);
    wxWeakRef<DownloadDialog> second = about->DownloadWindow();
    ASSERT_TRUE(second);
    EXPECT_TRUE(RunLoopUntil([&] { return !first; }, 3000)) << "the hidden window was not destroyed";
    EXPECT_TRUE(second->IsShown());
    EXPECT_EQ(VersionRequests(), 1u);

    second->Close();  // the title bar's close box
    EXPECT_EQ(about->DownloadWindow(), nullptr) << "forgotten at once, not only when deleted";
    EXPECT_TRUE(RunLoopUntil([&] { return !second; }, 3000)) << "the close box destroys the window";
}

// ---- the download window on its own -------------------------------------------------------

class DownloadWindowTest : public UpdateCheckTest {
  protected:
    // A window over a private upgrade folder, filled from the download member of the document.
    RecordingDownloadDialog* OpenWindow(const json& document) {
        if (!Frame()) CreateFrame(false);
        server.SetVersionDocument(document);
        const UpdateCheckResult result = CheckUpdates(server.HostUrl() + "/api/version");
        auto* window = new RecordingDownloadDialog(Frame(), server.HostUrl(), upgrade.path());
        window->Fill(result.document[DownloadProductId()], DownloadProductId());
        window->Centre();
        window->Show();
        RunLoopUntil([window] { return window->IsShownOnScreen(); }, 3000);
        return window;
    }
    TempDir upgrade;
};

TEST_F(DownloadWindowTest, ProgressTexts) {
    RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", {{"file_size", 10485760}}));
    const std::string prefix =
        " Downloading tandrel-agent-2.3.0.deb from 127.0.0.1:" + std::to_string(server.Port());
    window->OnProgress(42);
    EXPECT_EQ(Label(window->StatusLabel()), prefix + ", 42% 10.0MB");
    EXPECT_EQ(window->ProgressBar()->GetValue(), 42);
    window->OnProgress(100);
    EXPECT_EQ(Label(window->StatusLabel()), " Download complete.");
    EXPECT_EQ(window->ProgressBar()->GetValue(), 100);
    window->Destroy();

    RecordingDownloadDialog* unsized = OpenWindow(Document("2.3.0"));
    unsized->OnProgress(7);
    EXPECT_EQ(Label(unsized->StatusLabel()), prefix + ", 7% 0.0MB")
        << "the advertised size, 0 when not given";
    unsized->Destroy();
}

TEST_F(DownloadWindowTest, AVerifiedDownloadEnablesUpgradeNowWhichHandsTheFileToXdgOpen) {
    std::string bytes(3 * 1048576, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13 + i / 4093) & 0xFF);
    server.SetReleaseFile("/files/tandrel-agent-2.3.0.deb", bytes);
    RecordingDownloadDialog* window =
        OpenWindow(Document("2.3.0", {{"file_size", bytes.size()}, {"md5_hash", Md5Hex(bytes)}}));
    wxWeakRef<DownloadDialog> alive = window;

    CaptureStdout out;
    Click(window->DownloadButton());  // no box may appear
    const std::string printed = out.Text();

    const std::string target = upgrade / "tandrel-agent-2.3.0.deb";
    EXPECT_EQ(window->DownloadedFile(), target);
    EXPECT_EQ(ReadFile(target), bytes);
    EXPECT_NE(printed.find("MD5 => " + Md5Hex(bytes) + "\n"), std::string::npos) << printed;
    EXPECT_EQ(Label(window->StatusLabel()), "Click 'Upgrade' button below to install new version.");
    EXPECT_FALSE(window->DownloadButton()->IsEnabled());
    EXPECT_TRUE(window->UpgradeButton()->IsEnabled());
    EXPECT_TRUE(window->StatusLabel()->IsShown());
    EXPECT_TRUE(window->ProgressBar()->IsShown());

    ASSERT_FALSE(window->percents.empty());
    EXPECT_EQ(window->percents.back(), 100);
    EXPECT_EQ(window->statusTexts.back(), " Download complete.");
    for (size_t i = 0; i + 1 < window->statusTexts.size(); ++i) {
        if (window->percents[i] >= 100) continue;
        SCOPED_TRACE(window->statusTexts[i]);
        EXPECT_EQ(window->statusTexts[i],
                  " Downloading tandrel-agent-2.3.0.deb from 127.0.0.1:" + std::to_string(server.Port()) +
                      ", " + std::to_string(window->percents[i]) + "% 3.0MB");
    }

    TempDir bin;
    WriteFakeXdgOpen(bin.path());
    {
        ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
        Click(window->UpgradeButton());
    }
    EXPECT_TRUE(RunLoopUntil([&] { return !ReadFile(bin / "xdg-open.args").empty(); }, 10000));
    EXPECT_EQ(ReadFile(bin / "xdg-open.args"), target + "|");
    EXPECT_TRUE(RunLoopUntil([&] { return !alive; }, 3000)) << "Upgrade Now closes the window";
}

TEST_F(DownloadWindowTest, AFileThatDoesNotMatchIsRefused) {
    server.SetReleaseFile("/files/tandrel-agent-2.3.0.deb", FoxText);
    std::string upper = FoxMd5;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        json member;
    } rows[] = {
        {"upper-case digest", {{"md5_hash", upper}}},
        {"no digest given", json::object()},
        {"file missing on the server", {{"md5_hash", FoxMd5}, {"url", "/files/gone.deb"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", row.member));
        SeenBox seen;
        wxTEST_DIALOG(Click(window->DownloadButton()), ExpectMessageBox(wxID_OK, &seen).Describe("hash box"));
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.message, "File hash check failed!");
        EXPECT_EQ(seen.caption, "File seems not right");
        EXPECT_TRUE(seen.style & wxICON_EXCLAMATION);
        EXPECT_TRUE(window->DownloadButton()->IsEnabled());
        EXPECT_FALSE(window->UpgradeButton()->IsEnabled());
        EXPECT_EQ(Label(window->StatusLabel()), " File hash check failed!")
            << "the status line must not invite an install";
        window->Destroy();
    }
}

TEST_F(DownloadWindowTest, MissingXdgOpenIsSaidInABox) {
    server.SetReleaseFile("/files/tandrel-agent-2.3.0.deb", FoxText);
    RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", {{"md5_hash", FoxMd5}}));
    wxWeakRef<DownloadDialog> alive = window;
    Click(window->DownloadButton());
    ASSERT_TRUE(window->UpgradeButton()->IsEnabled());

    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    SeenBox seen;
    wxTEST_DIALOG(Click(window->UpgradeButton()), ExpectMessageBox(wxID_OK, &seen).Describe("no xdg-open"));
    EXPECT_EQ(seen.count, 1);
    EXPECT_NE(seen.message.find("xdg-open was not found"), wxString::npos) << seen.message;
    EXPECT_NE(seen.message.find(wxString::FromUTF8(window->DownloadedFile())), wxString::npos)
        << seen.message;
    EXPECT_TRUE(seen.style & wxICON_WARNING);
    RunLoopFor(50);
    EXPECT_TRUE(alive) << "the window stays, so the user can still see where the file is";
}

TEST_F(DownloadWindowTest, SavesAPictureOfTheWindow) {
    RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", {{"file_size", 10485760}}));
    window->ProgressBar()->Show();
    window->StatusLabel()->Show();
    window->OnProgress(42);
    window->Layout();
    window->Raise();
    RunLoopFor(300);
    // Everything fits: the buttons end inside the window.
    const wxRect client = window->GetClientRect();
    for (wxWindow* button :
         {static_cast<wxWindow*>(window->DownloadButton()), static_cast<wxWindow*>(window->UpgradeButton()),
          static_cast<wxWindow*>(window->CloseButton())}) {
        const wxRect rect(window->ScreenToClient(button->GetScreenPosition()), button->GetSize());
        EXPECT_TRUE(client.Contains(rect)) << Label(button) << " is cut off";
    }
    const int statusRight =
        window->ScreenToClient(window->StatusLabel()->GetScreenPosition()).x +
        window->StatusLabel()->GetTextExtent(window->StatusLabel()->GetLabel()).GetWidth();
    EXPECT_LE(statusRight, client.GetRight())
        << "the progress figures are cut off: " << Label(window->StatusLabel());

    const wxSize size = window->GetClientSize();
    wxBitmap picture(size);
    {
        wxScreenDC screen;
        wxMemoryDC memory(picture);
        const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
        ASSERT_TRUE(memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &screen, origin.x, origin.y));
    }
    std::string folder = TANDREL_ARTIFACTS_DIR;
    ASSERT_TRUE(wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL));
    EXPECT_TRUE(picture.SaveFile(folder + "/download-window.png", wxBITMAP_TYPE_PNG));
    window->Destroy();
}

// ---- the About page's language choice ------------------------------------------------------

using AboutLanguage = MainFrameTest;

TEST_F(AboutLanguage, TheLocaleFileSelectsTheItem) {
    MainFrame* frame = CreateFrame(false);
    struct Row {
        const char* content;  // nullptr: no locale file
        const char* item;
    } rows[] = {
        {nullptr, "English"},
        {"zh_CN\n", "简体中文 — Chinese (Simplified)"},
        {"zh_TW", "繁體中文 — Chinese (Traditional)"},
        {"jp", "日本語 — Japanese"},
        {"jp  \n\n", "日本語 — Japanese"},
        {"jp\nzh_CN", "English"},  // a second line: the joined text is no code
        {"en", "English"},
        {"zh_tw", "English"},
        {"ja", "English"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content ? row.content : "(no file)");
        const std::string file = ConfigDir() + "/locale.txt";
        if (row.content)
            WriteFile(file, row.content);
        else
            std::remove(file.c_str());
        auto* about = new AboutPanel(frame, wxXmlResource::Get(), [] { return std::string(); });
        ASSERT_NE(about->LocaleChoice(), nullptr);
        EXPECT_EQ(about->LocaleChoice()->GetStringSelection().utf8_string(), row.item);
        EXPECT_EQ(ReadFile(file), row.content ? row.content : "") << "selecting in code writes nothing";
        about->Destroy();
    }
}

TEST_F(AboutLanguage, EachChoiceWritesItsCode) {
    MainFrame* frame = CreateFrame(false);
    wxChoice* choice = frame->About()->LocaleChoice();
    ASSERT_NE(choice, nullptr);
    const std::pair<const char*, const char*> items[] = {{"简体中文 — Chinese (Simplified)", "zh_CN"},
                                                         {"繁體中文 — Chinese (Traditional)", "zh_TW"},
                                                         {"日本語 — Japanese", "jp"},
                                                         {"English", "en"}};
    for (const auto& [item, code] : items) {
        SCOPED_TRACE(item);
        ASSERT_TRUE(choice->SetStringSelection(wxString::FromUTF8(item)));
        wxCommandEvent picked(wxEVT_CHOICE, choice->GetId());
        picked.SetEventObject(choice);
        picked.SetInt(choice->GetSelection());
        picked.SetString(wxString::FromUTF8(item));
        SeenBox seen;
        wxTEST_DIALOG(choice->ProcessWindowEvent(picked),
                      ExpectMessageBox(wxID_OK, &seen).Describe("language box"));
        EXPECT_EQ(seen.message, "The language change will take effect at next startup.");
        EXPECT_EQ(seen.caption, "Change Language");
        EXPECT_EQ(ReadFile(ConfigDir() + "/locale.txt"), code) << "exactly the code, no line end";
    }
}
