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
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeBuildServer.h"
#include "core/config/AgentConfig.h"
#include "core/update/FileDigest.h"
#include "core/update/UpdateCheck.h"
#include "gui/AboutPanel.h"
#include "gui/DownloadDialog.h"
#include "gui_test_support.h"
#include "support/SlowUpdateHost.h"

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

// A picture of the window's client area in the test artifacts folder, for people to look at.
void SavePicture(wxWindow* window, const std::string& name, wxWindow* mainWindow = nullptr) {
    // There is no window manager to raise it: a window of its own goes below the main window.
    if (mainWindow && window != mainWindow) {
        const wxRect main = mainWindow->GetScreenRect();
        // A new position each time: without a window manager, GTK redraws a window that was
        // moved but may leave an unmoved one's pixels as they were.
        window->Move(window->GetPosition().x == 0 ? 1 : 0, main.GetBottom() + 40);
    }
    window->Raise();
    window->Refresh();
    RunLoopFor(200);
    const wxSize size = window->GetClientSize();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    std::string folder = TANDREL_ARTIFACTS_DIR;
    ASSERT_TRUE(wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL));
    // What the X server shows: a screen DC of GTK 3 can hand back a window's earlier pixels.
    const std::string import = "import -window root -crop " + std::to_string(size.GetWidth()) + "x" +
                               std::to_string(size.GetHeight()) + "+" + std::to_string(origin.x) + "+" +
                               std::to_string(origin.y) + " +repage '" + folder + "/" + name + "' 2>/dev/null";
    if (std::system(import.c_str()) == 0) return;
    wxBitmap picture(size);
    {
        wxScreenDC screen;
        wxMemoryDC memory(picture);
        ASSERT_TRUE(memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &screen, origin.x, origin.y));
    }
    EXPECT_TRUE(picture.SaveFile(folder + "/" + name, wxBITMAP_TYPE_PNG));
}

// Hidden files (an unfinished download's) included.
bool FolderIsEmpty(const std::string& path) { return std::filesystem::is_empty(path); }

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
    // Presses Check Updates and runs the loop until the check (on its worker) has answered.
    void Press(AboutPanel* about) {
        Click(about->CheckUpdatesButton());
        EXPECT_TRUE(RunLoopUntil([about] { return !about->IsCheckRunning(); }, 10000)) << "the check never ended";
    }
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
    // The user's sentence, then the reason.
    EXPECT_TRUE(failed.message.StartsWith(wxString(CheckFailed) + "\n\nthe version document from " +
                                          server.HostUrl() + "/api/version is not JSON: "))
        << failed.message;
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
    EXPECT_EQ(seen.message, wxString(CheckFailed) + "\n\nthe version document has no \"tandrel-agent-linux\"");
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
    // Presses Download and runs the loop until the worker has reported the end.
    void Download(DownloadDialog* window) {
        Click(window->DownloadButton());
        EXPECT_TRUE(RunLoopUntil([window] { return !window->IsDownloading(); }, 10000)) << "the download never ended";
    }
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
    Download(window);  // no box may appear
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
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", row.member));
        SeenBox seen;
        wxTEST_DIALOG(Download(window), ExpectMessageBox(wxID_OK, &seen).Describe("hash box"));
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.message, "File hash check failed!");
        EXPECT_EQ(seen.caption, "File seems not right");
        EXPECT_TRUE(seen.style & wxICON_EXCLAMATION);
        EXPECT_TRUE(window->DownloadButton()->IsEnabled());
        EXPECT_FALSE(window->UpgradeButton()->IsEnabled());
        EXPECT_EQ(Label(window->StatusLabel()), " File hash check failed!")
            << "the status line must not invite an install";
        EXPECT_FALSE(wxFileName::Exists(upgrade / "tandrel-agent-2.3.0.deb")) << "the file that failed is removed";
        EXPECT_TRUE(FolderIsEmpty(upgrade.path()));
        window->Destroy();
    }

    // A file the host does not have: its answer is said, and nothing is hashed or kept.
    RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", {{"md5_hash", FoxMd5}, {"url", "/files/gone.deb"}}));
    CaptureStdout out;
    Download(window);  // no box
    EXPECT_EQ(out.Text().find("MD5 =>"), std::string::npos);
    EXPECT_EQ(Label(window->StatusLabel()), " Download failed: the server answered 404 Not Found.");
    EXPECT_TRUE(window->DownloadButton()->IsEnabled());
    EXPECT_FALSE(window->UpgradeButton()->IsEnabled());
    window->Destroy();
}

TEST_F(DownloadWindowTest, MissingXdgOpenIsSaidInABox) {
    server.SetReleaseFile("/files/tandrel-agent-2.3.0.deb", FoxText);
    RecordingDownloadDialog* window = OpenWindow(Document("2.3.0", {{"md5_hash", FoxMd5}}));
    wxWeakRef<DownloadDialog> alive = window;
    Download(window);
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

    SavePicture(window, "download-window.png", Frame());
    window->Destroy();
}

// ---- a slow update host: the window never waits -------------------------------------------

namespace {

// Measures, while the loop runs, the longest gap between the ticks of a 20 ms timer and the
// longest wait of an event queued from another thread every 50 ms.
class Responsiveness {
  public:
    explicit Responsiveness(wxWindow* window) : m_window(window) {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
        m_window->Bind(wxEVT_THREAD, &Responsiveness::OnQueued, this);
    }
    ~Responsiveness() {
        m_stop = true;
        if (m_poster.joinable()) m_poster.join();
        m_timer.Stop();
        m_window->Unbind(wxEVT_THREAD, &Responsiveness::OnQueued, this);
    }
    void Start() {
        m_last = Clock::now();
        m_timer.Start(20);
        m_poster = std::thread([this] {
            while (!m_stop) {
                auto* event = new wxThreadEvent(wxEVT_THREAD);
                event->SetPayload(Clock::now());
                wxQueueEvent(m_window, event);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Forgets what was measured so far (the test itself held the loop, taking a picture).
    void Restart() {
        m_last = Clock::now();
        m_since = m_last;
        m_longestGap = 0;
        m_longestWait = 0;
    }
    long LongestTimerGapMs() const { return m_longestGap; }
    long LongestEventWaitMs() const { return m_longestWait; }
    int Events() const { return m_events; }

  private:
    using Clock = std::chrono::steady_clock;
    static long Ms(Clock::duration span) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
    }
    void Tick() {
        const Clock::time_point now = Clock::now();
        m_longestGap = std::max(m_longestGap, Ms(now - m_last));
        m_last = now;
    }
    void OnQueued(wxThreadEvent& event) {
        ++m_events;
        const Clock::time_point queued = event.GetPayload<Clock::time_point>();
        if (queued >= m_since) m_longestWait = std::max(m_longestWait, Ms(Clock::now() - queued));
    }

    wxWindow* m_window;
    wxTimer m_timer;
    std::thread m_poster;
    std::atomic<bool> m_stop{false};
    Clock::time_point m_last;
    Clock::time_point m_since;  // events queued before are not measured
    long m_longestGap = 0;
    long m_longestWait = 0;
    int m_events = 0;
};

long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// The host answers two bytes a second: the download runs on, the window keeps handling its
// timer and queued events, the progress line shows, and Cancel ends it at once.
TEST_F(DownloadWindowTest, ASlowHostNeverHoldsTheWindowAndCancelEndsTheDownload) {
    testsupport::SlowUpdateHost host;
    host.Set("/files/slow.deb", {std::string(1000, 'x'), 2});
    if (!Frame()) CreateFrame(false);
    auto* window = new RecordingDownloadDialog(Frame(), host.Url(), upgrade.path());
    window->Fill({{"version", "2.3.0"}, {"url", "/files/slow.deb"}, {"file_size", 1000}}, DownloadProductId());
    window->Centre();
    window->Show();
    RunLoopUntil([window] { return window->IsShownOnScreen(); }, 3000);

    auto watch = std::make_unique<Responsiveness>(window);
    watch->Start();
    auto pressed = std::chrono::steady_clock::now();
    Click(window->DownloadButton());
    EXPECT_LT(MsSince(pressed), 200) << "pressing Download waited for the transfer";
    EXPECT_TRUE(window->IsDownloading());
    EXPECT_EQ(Label(window->DownloadButton()), "Cancel");
    RunLoopFor(1500);
    EXPECT_TRUE(window->IsDownloading());
    EXPECT_LT(watch->LongestTimerGapMs(), 200);
    EXPECT_GT(watch->Events(), 10);
    EXPECT_LT(watch->LongestEventWaitMs(), 200);
    watch.reset();  // before the window goes
    SavePicture(window, "download-window-slow-host.png", Frame());
    ASSERT_FALSE(window->percents.empty()) << "no progress was shown";
    EXPECT_EQ(window->statusTexts.back(),
              " Downloading slow.deb from " + host.Url().substr(7) + ", 0% 0.0MB");
    EXPECT_TRUE(window->ProgressBar()->IsShown());

    pressed = std::chrono::steady_clock::now();
    CaptureStdout out;
    Click(window->DownloadButton());  // reads Cancel
    EXPECT_TRUE(RunLoopUntil([window] { return !window->IsDownloading(); }, 2000));
    EXPECT_LT(MsSince(pressed), 500) << "Cancel took this long";
    EXPECT_EQ(out.Text(), "download cancelled\n");
    EXPECT_EQ(Label(window->StatusLabel()), " Download cancelled.");
    EXPECT_EQ(Label(window->DownloadButton()), "Download");
    EXPECT_TRUE(window->DownloadButton()->IsEnabled());
    EXPECT_FALSE(window->UpgradeButton()->IsEnabled());
    EXPECT_TRUE(FolderIsEmpty(upgrade.path()))
        << "the partial file is removed";
    SavePicture(window, "download-window-cancelled.png", Frame());

    // Destroying the window while a download runs does not wait for the host either.
    Click(window->DownloadButton());
    RunLoopFor(200);
    ASSERT_TRUE(window->IsDownloading());
    pressed = std::chrono::steady_clock::now();
    window->Destroy();
    RunLoopFor(50);
    EXPECT_LT(MsSince(pressed), 500);
    EXPECT_TRUE(FolderIsEmpty(upgrade.path()));
}

// A stall and a body past the declared size both end as "interrupted", without a box.
TEST_F(DownloadWindowTest, StalledOrOversizedDownloadsAreInterrupted) {
    testsupport::SlowUpdateHost host;
    host.Set("/files/stalls.deb", {std::string(1000, 'x'), 0, true, 100});
    host.Set("/files/grows.deb", {std::string(5000, 'x'), 0, false});
    if (!Frame()) CreateFrame(false);
    struct Row {
        const char* url;
        const char* status;
    } rows[] = {
        {"/files/stalls.deb", " Download interrupted: no data for 300 ms."},
        {"/files/grows.deb", " Download interrupted: larger than 1000 bytes."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        auto* window = new RecordingDownloadDialog(Frame(), host.Url(), upgrade.path());
        window->Fill({{"version", "2.3.0"}, {"url", row.url}, {"file_size", 1000}, {"md5_hash", FoxMd5}},
                     DownloadProductId());
        UpdateTransferLimits limits = UpdateTransferLimits::ForDownload();
        limits.stall = std::chrono::milliseconds(300);
        window->SetTransferLimits(limits);
        window->Show();
        {
            CaptureStdout out;  // gtest reports there too: closed before the checks
            Download(window);   // no box may appear
        }
        EXPECT_EQ(Label(window->StatusLabel()), row.status);
        EXPECT_FALSE(window->UpgradeButton()->IsEnabled());
        EXPECT_TRUE(FolderIsEmpty(upgrade.path()));
        window->Destroy();
    }
}

// The check itself runs off the window too: the button reads Cancel while it runs and ends it.
TEST_F(UpdateCheckTest, ASlowVersionServiceCanBeCancelled) {
    testsupport::SlowUpdateHost host;
    host.Set("/api/version", {std::string(200, ' ') + "{}", 2});
    MainFrame* frame = CreateFrame(false);
    frame->Config().update_host = host.Url();
    frame->PageBook()->SetSelection(4);
    AboutPanel* about = frame->About();

    Responsiveness watch(frame);
    watch.Start();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto pressed = std::chrono::steady_clock::now();
        Click(about->CheckUpdatesButton());
        EXPECT_LT(MsSince(pressed), 200);
        ASSERT_TRUE(about->IsCheckRunning());
        EXPECT_EQ(Label(about->CheckUpdatesButton()), "Cancel");
        ASSERT_NE(about->CheckStatus(), nullptr);
        EXPECT_TRUE(about->CheckStatus()->IsShown());
        EXPECT_EQ(Label(about->CheckStatus()), "Checking for updates on " + host.Url().substr(7) + " ...");
        RunLoopFor(700);
        EXPECT_TRUE(about->IsCheckRunning());
        if (round == 1) {
            SavePicture(frame, "about-page-checking.png");
            watch.Restart();
        }

        pressed = std::chrono::steady_clock::now();
        Click(about->CheckUpdatesButton());  // no box may appear
        EXPECT_TRUE(RunLoopUntil([about] { return !about->IsCheckRunning(); }, 2000));
        EXPECT_LT(MsSince(pressed), 500);
        EXPECT_EQ(Label(about->CheckUpdatesButton()), "Check Updates");
        EXPECT_EQ(Label(about->CheckStatus()), "The update check was cancelled.");
        EXPECT_EQ(host.Requests("/api/version"), round) << "a cancelled check stores nothing";
    }
    EXPECT_LT(watch.LongestTimerGapMs(), 200);
    EXPECT_LT(watch.LongestEventWaitMs(), 200);
}

// The window goes while a check runs (the agent quits): the page cancels its worker and waits
// only for that, never for the host; the answer the worker may have queued is dropped unread.
TEST_F(UpdateCheckTest, QuittingDuringACheckDoesNotWaitForTheHost) {
    testsupport::SlowUpdateHost host;
    host.Set("/api/version", {std::string(200, ' ') + "{}", 2});
    MainFrame* frame = CreateFrame(false);
    frame->Config().update_host = host.Url();
    Click(frame->About()->CheckUpdatesButton());
    RunLoopFor(300);
    ASSERT_TRUE(frame->About()->IsCheckRunning());
    const auto closing = std::chrono::steady_clock::now();
    frame->Destroy();
    EXPECT_TRUE(WaitUntilFrameDeleted(3000));
    EXPECT_LT(MsSince(closing), 1000);
    RunLoopFor(200);  // nothing queued by the worker may run now
}

// A fresh install names the default host: no request, and the box says plainly why.
TEST_F(UpdateCheckTest, TheDefaultHostIsNoUpdateService) {
    MainFrame* frame = CreateFrame(false);
    frame->Config().update_host = DefaultUpdateHost;
    frame->PageBook()->SetSelection(4);
    CaptureStdout out;
    SeenBox seen = PressExpectingBox(frame->About(), "no service");
    EXPECT_TRUE(seen.message.StartsWith("No update service is configured.")) << seen.message;
    EXPECT_NE(seen.message.Find("<update_host>"), wxNOT_FOUND);
    EXPECT_EQ(out.Text(), "[WARN] failed to check updates. no update service is configured: add "
                          "<update_host>https://your.update.host</update_host> to " +
                              ConfigDir() + "/agent-config.xml\n");
    EXPECT_EQ(frame->About()->DownloadWindow(), nullptr);
}

// User name and password of the update host reach the host only: the window shows neither.
TEST_F(UpdateCheckTest, TheDownloadWindowMasksCredentials) {
    server.SetVersionDocument(Document("2.3.0", {{"file_size", 10485760}}));
    MainFrame* frame = CreateFrame(false);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    frame->Config().update_host = "http://agent:s3cr3t@" + hostPort;
    frame->PageBook()->SetSelection(4);
    CaptureStdout out;
    Press(frame->About());
    const std::string printed = out.Text();
    EXPECT_EQ(printed.find("s3cr3t"), std::string::npos) << printed;
    DownloadDialog* window = frame->About()->DownloadWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Link()->GetLabel(), "http://***@" + hostPort + "/tandrel");
    EXPECT_EQ(window->Link()->GetURL(), "http://" + hostPort + "/tandrel/download");
    window->OnProgress(42);
    EXPECT_EQ(Label(window->StatusLabel()),
              " Downloading tandrel-agent-2.3.0.deb from " + hostPort + ", 42% 10.0MB");
    EXPECT_EQ(window->Release().fileUrl, "http://agent:s3cr3t@" + hostPort + "/files/tandrel-agent-2.3.0.deb")
        << "the transfer itself still uses them";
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
        about->EnsureBuilt();  // as when first shown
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
        // The page's own note confirms the choice; no box repeats it.
        choice->ProcessWindowEvent(picked);
        EXPECT_EQ(ReadFile(ConfigDir() + "/locale.txt"), code) << "exactly the code, no line end";
    }
}
